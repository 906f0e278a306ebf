# Project script of a PFL design for the Kestrel Hub's controller FPGA; the
# bench library fills the markers and runs it with "orvant_sh -t" in the
# project folder.
project_new &KH_AUTO_PFL_PROJ_NAME& -overwrite
set_global_assignment -name FAMILY "Velmor V"
set_global_assignment -name DEVICE VV5GXC9N2F40C3
set_global_assignment -name TOP_LEVEL_ENTITY kh_pfl_top
set_global_assignment -name VERILOG_FILE &KH_AUTO_PFL_PROJ_NAME&.v
set_global_assignment -name PFL_FLASH_TYPE &KH_AUTO_FLASH_TYPE&
set_global_assignment -name PFL_FLASH_ADDR_WIDTH &KH_AUTO_FLASH_ADDR_WIDTH&
set_global_assignment -name PFL_FPGA_DATA_WIDTH &KH_AUTO_FPGA_DATA_WIDTH&
set_global_assignment -name PFL_CONFIGURATION_MSEL ^^
    &KH_AUTO_FPGA_MSEL&,&KH_AUTO_FPGA_MSEL_CMP&,&KH_AUTO_FPGA_JTAG_MSEL& ^^
execute_flow -compile
project_close

# Project script of the DUT test design; the bench library fills the markers
# and runs it with "orvant_sh -t" in the project folder.
project_new dut_&KH_AUTO_DUT_NAME&&KH_AUTO_DUT_DESIGN_TYPE_NAME& -overwrite
set_global_assignment -name FAMILY "&KH_AUTO_DUT_FAMILY&"
set_global_assignment -name DEVICE &KH_AUTO_DUT_NAME&
set_global_assignment -name FAMILY_CODE &KH_AUTO_FAMILY&
set_global_assignment -name FAKE_FAMILY &KH_AUTO_FAKE_FAMILY&
set_global_assignment -name TOP_LEVEL_ENTITY kh_dut_top
set_global_assignment -name VERILOG_FILE dut_&KH_AUTO_DUT_NAME&&KH_AUTO_DUT_DESIGN_TYPE_NAME&.v
set_global_assignment -name DESIGN_TYPE &KH_AUTO_DUT_DESIGN_TYPE&
set_global_assignment -name REMOTE_UPDATE_MODE &KH_AUTO_DUT_REMOTE_UPDATE&
set_global_assignment -name REMOTE_UPDATE_PAGE1_ADDRESS &KH_AUTO_DUT_RU_ADDR&
set_global_assignment -name RESERVE_ALL_UNUSED_PINS ^^
    "AS INPUT TRI-STATED" ^^
set_instance_assignment -name IO_STANDARD "2.5 V" -to osc_clk
execute_flow -compile
project_close

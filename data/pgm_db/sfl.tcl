# SFL project for &SFL_AUTO_DEVICE_NAME& (&SFL_AUTO_FAMILY_NAME&), generated from
# the installation's sfl.tcl template. Run with: orvant_sh -t &SFL_AUTO_PROJECT_NAME&.tcl
project_new &SFL_AUTO_PROJECT_NAME& -overwrite
set_global_assignment -name FAMILY "&SFL_AUTO_FAMILY_NAME&"
set_global_assignment -name DEVICE &SFL_AUTO_DEVICE_NAME&
set_global_assignment -name TOP_LEVEL_ENTITY &SFL_AUTO_PROJECT_NAME&
set_global_assignment -name VERILOG_FILE &SFL_AUTO_PROJECT_NAME&.v
set_global_assignment -name DEVICE_IO_STANDARD "&SFL_AUTO_IO_VOLTAGE&"
set_global_assignment -name CONFIGURATION_SCHEME "&SFL_AUTO_CONFIG_SCHEME&"
set_global_assignment -name RESERVE_ALL_UNUSED_PINS "AS INPUT TRI-STATED"
execute_flow -compile
project_close

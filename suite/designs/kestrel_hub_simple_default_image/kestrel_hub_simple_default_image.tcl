# Project script of the Kestrel Hub controller's default image; the build
# compiles it with "orvant_sh -t" into kestrel_hub_simple_default_image.sof.
project_new kestrel_hub_simple_default_image -overwrite
set_global_assignment -name FAMILY "Velmor V"
set_global_assignment -name DEVICE VV5GXC9N2F40C3
set_global_assignment -name TOP_LEVEL_ENTITY kestrel_hub_simple_default_image
set_global_assignment -name VERILOG_FILE kestrel_hub_simple_default_image.v
execute_flow -compile
project_close

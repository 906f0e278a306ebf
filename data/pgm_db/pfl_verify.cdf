# orvant chain description: verify the flash card behind a PFL design.
action = verify
pfl_design_folder = &KH_AUTO_CDF_SOF_DIR&
pfl_design_file = &KH_AUTO_CDF_SOF_FILE&
flash_device = &KH_AUTO_CDF_FLASH_DEVICE&
flash_image = &KH_AUTO_CDF_POF&

// Serial flash loader design for &SFL_AUTO_DEVICE_NAME& (&SFL_AUTO_FAMILY_NAME&).
// Generated from the installation's sfl.v template; the programmer loads the
// compiled image into the FPGA to reach the serial configuration flash over JTAG.
module &SFL_AUTO_PROJECT_NAME& (
    input  wire noe_in // drives the flash pins when low
);

    localparam SFL_DEVICE_FAMILY = "&SFL_AUTO_FAKE_FAMILY&";
    localparam SFL_NCSO_WIDTH = &SFL_AUTO_NCSO_WIDTH&;
    localparam SFL_QUAD = &SFL_AUTO_QUAD&;

    serial_flash_loader #(
        .DEVICE_FAMILY(SFL_DEVICE_FAMILY),
        .NCSO_WIDTH(SFL_NCSO_WIDTH),
        .ENABLE_QUAD_SPI_SUPPORT(SFL_QUAD),
        .ENHANCED_MODE(1)
    ) sfl_inst (
        .noe_in(noe_in)
    );

endmodule

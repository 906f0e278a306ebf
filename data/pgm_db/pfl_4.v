// PFL design of the Kestrel Hub controller for flash card 1 (card code 4). The
// bench library keeps the lines of the memory's flash type, fills the
// "KH_AUTO" keyword markers with the controller pins of the card's slot and of the
// DUT's slot, and drops the lines of signals the DUT's board does not wire.
// The design reads the flash card and configures the DUT from page 0 (plain
// image, FPGA_MSEL) or page 1 (compressed image, FPGA_MSEL_CMP) on request.
module kh_pfl_top #(
    parameter DESIGN_KIND = "pfl",
    parameter PFL_PROJ_NAME = "&KH_AUTO_PFL_PROJ_NAME&",
    parameter FLASH_TYPE = "&KH_AUTO_FLASH_TYPE&",
    parameter FLASH_ADDR_WIDTH = &KH_AUTO_FLASH_ADDR_WIDTH&,
    parameter CFI_FLASH_DATA_WIDTH = &KH_AUTO_CFI_FLASH_DATA_WIDTH&, #KH_AUTO_SUPPORT_CFI_FLASH#
    parameter CFI_FLASH_ADDR_WIDTH_OVERFLOW = &KH_AUTO_CFI_FLASH_ADDR_WIDTH_OVERFLOW&, #KH_AUTO_SUPPORT_CFI_FLASH#
    parameter NAND_FLASH_DATA_WIDTH = &KH_AUTO_CFI_FLASH_DATA_WIDTH&, #KH_AUTO_SUPPORT_NAND_FLASH#
    parameter QSPI_FLASH_COUNT = &KH_AUTO_QSPI_FLASH_COUNT&, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    parameter FPGA_DATA_WIDTH = &KH_AUTO_FPGA_DATA_WIDTH&,
    parameter FPGA_MAX_DATA_WIDTH = &KH_AUTO_FPGA_MAX_DATA_WIDTH&,
    parameter FPGA_MSEL = &KH_AUTO_FPGA_MSEL&,
    parameter FPGA_MSEL_CMP = &KH_AUTO_FPGA_MSEL_CMP&,
    parameter FPGA_JTAG_MSEL = &KH_AUTO_FPGA_JTAG_MSEL&
) (
    // Flash card pins, one group per flash type.
    (* location = "&KH_AUTO_CFI_ADDR0&" *) output wire flash_cfi_addr0, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR1&" *) output wire flash_cfi_addr1, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR2&" *) output wire flash_cfi_addr2, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR3&" *) output wire flash_cfi_addr3, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR4&" *) output wire flash_cfi_addr4, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR5&" *) output wire flash_cfi_addr5, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR6&" *) output wire flash_cfi_addr6, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR7&" *) output wire flash_cfi_addr7, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR8&" *) output wire flash_cfi_addr8, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR9&" *) output wire flash_cfi_addr9, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR10&" *) output wire flash_cfi_addr10, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR11&" *) output wire flash_cfi_addr11, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR12&" *) output wire flash_cfi_addr12, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR13&" *) output wire flash_cfi_addr13, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR14&" *) output wire flash_cfi_addr14, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR15&" *) output wire flash_cfi_addr15, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR16&" *) output wire flash_cfi_addr16, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR17&" *) output wire flash_cfi_addr17, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR18&" *) output wire flash_cfi_addr18, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR19&" *) output wire flash_cfi_addr19, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR20&" *) output wire flash_cfi_addr20, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR21&" *) output wire flash_cfi_addr21, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR22&" *) output wire flash_cfi_addr22, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR23&" *) output wire flash_cfi_addr23, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR24&" *) output wire flash_cfi_addr24, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR25&" *) output wire flash_cfi_addr25, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_ADDR26&" *) output wire flash_cfi_addr26, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA0&" *) inout wire flash_cfi_data0, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA1&" *) inout wire flash_cfi_data1, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA2&" *) inout wire flash_cfi_data2, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA3&" *) inout wire flash_cfi_data3, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA4&" *) inout wire flash_cfi_data4, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA5&" *) inout wire flash_cfi_data5, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA6&" *) inout wire flash_cfi_data6, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA7&" *) inout wire flash_cfi_data7, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA8&" *) inout wire flash_cfi_data8, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA9&" *) inout wire flash_cfi_data9, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA10&" *) inout wire flash_cfi_data10, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA11&" *) inout wire flash_cfi_data11, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA12&" *) inout wire flash_cfi_data12, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA13&" *) inout wire flash_cfi_data13, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA14&" *) inout wire flash_cfi_data14, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA15&" *) inout wire flash_cfi_data15, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA16&" *) inout wire flash_cfi_data16, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA17&" *) inout wire flash_cfi_data17, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA18&" *) inout wire flash_cfi_data18, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA19&" *) inout wire flash_cfi_data19, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA20&" *) inout wire flash_cfi_data20, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA21&" *) inout wire flash_cfi_data21, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA22&" *) inout wire flash_cfi_data22, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA23&" *) inout wire flash_cfi_data23, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA24&" *) inout wire flash_cfi_data24, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA25&" *) inout wire flash_cfi_data25, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA26&" *) inout wire flash_cfi_data26, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA27&" *) inout wire flash_cfi_data27, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA28&" *) inout wire flash_cfi_data28, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA29&" *) inout wire flash_cfi_data29, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA30&" *) inout wire flash_cfi_data30, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_DATA31&" *) inout wire flash_cfi_data31, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NCE0&" *) output wire flash_cfi_nce0, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NCE1&" *) output wire flash_cfi_nce1, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NWE&" *) output wire flash_cfi_nwe, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NOE&" *) output wire flash_cfi_noe, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_CLK&" *) output wire flash_cfi_clk, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NADV&" *) output wire flash_cfi_nadv, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NRST&" *) output wire flash_cfi_nrst, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NWP&" *) output wire flash_cfi_nwp, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NRYBY0&" *) input wire flash_cfi_nryby0, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_CFI_NRYBY1&" *) input wire flash_cfi_nryby1, #KH_AUTO_SUPPORT_CFI_FLASH#
    (* location = "&KH_AUTO_QSPI1_SCLK&" *) output wire flash_qspi1_sclk, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI2_SCLK&" *) output wire flash_qspi2_sclk, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI3_SCLK&" *) output wire flash_qspi3_sclk, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI4_SCLK&" *) output wire flash_qspi4_sclk, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI1_NCS&" *) output wire flash_qspi1_ncs, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI2_NCS&" *) output wire flash_qspi2_ncs, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI3_NCS&" *) output wire flash_qspi3_ncs, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI4_NCS&" *) output wire flash_qspi4_ncs, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI1_IO0&" *) inout wire flash_qspi1_io0, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI2_IO0&" *) inout wire flash_qspi2_io0, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI3_IO0&" *) inout wire flash_qspi3_io0, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI4_IO0&" *) inout wire flash_qspi4_io0, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI1_IO1&" *) inout wire flash_qspi1_io1, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI2_IO1&" *) inout wire flash_qspi2_io1, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI3_IO1&" *) inout wire flash_qspi3_io1, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI4_IO1&" *) inout wire flash_qspi4_io1, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI1_IO2&" *) inout wire flash_qspi1_io2, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI2_IO2&" *) inout wire flash_qspi2_io2, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI3_IO2&" *) inout wire flash_qspi3_io2, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI4_IO2&" *) inout wire flash_qspi4_io2, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI1_IO3&" *) inout wire flash_qspi1_io3, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI2_IO3&" *) inout wire flash_qspi2_io3, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI3_IO3&" *) inout wire flash_qspi3_io3, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_QSPI4_IO3&" *) inout wire flash_qspi4_io3, #KH_AUTO_SUPPORT_QUAD_SPI_FLASH#
    (* location = "&KH_AUTO_NAND_IO0&" *) inout wire flash_nand_io0, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO1&" *) inout wire flash_nand_io1, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO2&" *) inout wire flash_nand_io2, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO3&" *) inout wire flash_nand_io3, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO4&" *) inout wire flash_nand_io4, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO5&" *) inout wire flash_nand_io5, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO6&" *) inout wire flash_nand_io6, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO7&" *) inout wire flash_nand_io7, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO8&" *) inout wire flash_nand_io8, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO9&" *) inout wire flash_nand_io9, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO10&" *) inout wire flash_nand_io10, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO11&" *) inout wire flash_nand_io11, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO12&" *) inout wire flash_nand_io12, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO13&" *) inout wire flash_nand_io13, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO14&" *) inout wire flash_nand_io14, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_IO15&" *) inout wire flash_nand_io15, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_NCE&" *) output wire flash_nand_nce, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_NWE&" *) output wire flash_nand_nwe, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_NOE&" *) output wire flash_nand_noe, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_CLE&" *) output wire flash_nand_cle, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_ALE&" *) output wire flash_nand_ale, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_NWP&" *) output wire flash_nand_nwp, #KH_AUTO_SUPPORT_NAND_FLASH#
    (* location = "&KH_AUTO_NAND_NRYBY&" *) input wire flash_nand_nryby, #KH_AUTO_SUPPORT_NAND_FLASH#
    // DUT slot signals; lines of signals the DUT's board leaves unwired vanish.
    (* location = "&KH_AUTO_PCNTL_INT&" *) output wire dut_pcntl_int,
    (* location = "&KH_AUTO_PCNTL_1.5&" *) output wire dut_pcntl_1_5,
    (* location = "&KH_AUTO_PCNTL_2.5&" *) output wire dut_pcntl_2_5,
    (* location = "&KH_AUTO_PCNTL_3.+&" *) output wire dut_pcntl_3_plus,
    (* location = "&KH_AUTO_FB0&" *) input wire dut_fb0,
    (* location = "&KH_AUTO_FB1&" *) input wire dut_fb1,
    (* location = "&KH_AUTO_NCE&" *) output wire dut_nce,
    (* location = "&KH_AUTO_NCE0&" *) output wire dut_nce0,
    (* location = "&KH_AUTO_TRST&" *) output wire dut_trst,
    (* location = "&KH_AUTO_TCK&" *) output wire dut_tck,
    (* location = "&KH_AUTO_TMS&" *) output wire dut_tms,
    (* location = "&KH_AUTO_TDI&" *) output wire dut_tdi,
    (* location = "&KH_AUTO_TDO&" *) input wire dut_tdo,
    (* location = "&KH_AUTO_MSEL0&" *) output wire dut_msel0,
    (* location = "&KH_AUTO_MSEL1&" *) output wire dut_msel1,
    (* location = "&KH_AUTO_MSEL2&" *) output wire dut_msel2,
    (* location = "&KH_AUTO_MSEL3&" *) output wire dut_msel3,
    (* location = "&KH_AUTO_MSEL4&" *) output wire dut_msel4,
    (* location = "&KH_AUTO_MSEL5&" *) output wire dut_msel5,
    (* location = "&KH_AUTO_NCONFIG&" *) output wire dut_nconfig,
    (* location = "&KH_AUTO_NSTATUS&" *) input wire dut_nstatus,
    (* location = "&KH_AUTO_CONF_DONE&" *) input wire dut_conf_done,
    (* location = "&KH_AUTO_INIT_DONE&" *) input wire dut_init_done,
    (* location = "&KH_AUTO_DCLK&" *) output wire dut_dclk,
    (* location = "&KH_AUTO_CLKUSR&" *) output wire dut_clkusr,
    (* location = "&KH_AUTO_DEV_CLRN&" *) output wire dut_dev_clrn,
    (* location = "&KH_AUTO_DEV_OE&" *) output wire dut_dev_oe,
    (* location = "&KH_AUTO_DATA0&" *) output wire dut_data0,
    (* location = "&KH_AUTO_DATA1&" *) output wire dut_data1,
    (* location = "&KH_AUTO_DATA2&" *) output wire dut_data2,
    (* location = "&KH_AUTO_DATA3&" *) output wire dut_data3,
    (* location = "&KH_AUTO_DATA4&" *) output wire dut_data4,
    (* location = "&KH_AUTO_DATA5&" *) output wire dut_data5,
    (* location = "&KH_AUTO_DATA6&" *) output wire dut_data6,
    (* location = "&KH_AUTO_DATA7&" *) output wire dut_data7,
    (* location = "&KH_AUTO_DATA8&" *) output wire dut_data8,
    (* location = "&KH_AUTO_DATA9&" *) output wire dut_data9,
    (* location = "&KH_AUTO_DATA10&" *) output wire dut_data10,
    (* location = "&KH_AUTO_DATA11&" *) output wire dut_data11,
    (* location = "&KH_AUTO_DATA12&" *) output wire dut_data12,
    (* location = "&KH_AUTO_DATA13&" *) output wire dut_data13,
    (* location = "&KH_AUTO_DATA14&" *) output wire dut_data14,
    (* location = "&KH_AUTO_DATA15&" *) output wire dut_data15,
    (* location = "&KH_AUTO_DATA16&" *) output wire dut_data16,
    (* location = "&KH_AUTO_DATA17&" *) output wire dut_data17,
    (* location = "&KH_AUTO_DATA18&" *) output wire dut_data18,
    (* location = "&KH_AUTO_DATA19&" *) output wire dut_data19,
    (* location = "&KH_AUTO_DATA20&" *) output wire dut_data20,
    (* location = "&KH_AUTO_DATA21&" *) output wire dut_data21,
    (* location = "&KH_AUTO_DATA22&" *) output wire dut_data22,
    (* location = "&KH_AUTO_DATA23&" *) output wire dut_data23,
    (* location = "&KH_AUTO_DATA24&" *) output wire dut_data24,
    (* location = "&KH_AUTO_DATA25&" *) output wire dut_data25,
    (* location = "&KH_AUTO_DATA26&" *) output wire dut_data26,
    (* location = "&KH_AUTO_DATA27&" *) output wire dut_data27,
    (* location = "&KH_AUTO_DATA28&" *) output wire dut_data28,
    (* location = "&KH_AUTO_DATA29&" *) output wire dut_data29,
    (* location = "&KH_AUTO_DATA30&" *) output wire dut_data30,
    (* location = "&KH_AUTO_DATA31&" *) output wire dut_data31,
    (* location = "&KH_AUTO_CRC_ERROR&" *) input wire dut_crc_error,
    (* location = "&KH_AUTO_PR_REQUEST&" *) output wire dut_pr_request,
    (* location = "&KH_AUTO_PR_DONE&" *) input wire dut_pr_done,
    (* location = "&KH_AUTO_PR_ERROR&" *) input wire dut_pr_error,
    (* location = "&KH_AUTO_PR_READY&" *) input wire dut_pr_ready,
    (* location = "&KH_AUTO_AS_NCSO&" *) output wire dut_as_ncso,
    (* location = "&KH_AUTO_AS_DCLK&" *) output wire dut_as_dclk,
    (* location = "&KH_AUTO_AS_DATA0&" *) output wire dut_as_data0,
    (* location = "&KH_AUTO_AS_DATA1&" *) output wire dut_as_data1,
    (* location = "&KH_AUTO_AS_DATA2&" *) output wire dut_as_data2,
    (* location = "&KH_AUTO_AS_DATA3&" *) output wire dut_as_data3,
    (* location = "&KH_AUTO_SLOT_PRESENT&" *) input wire dut_slot_present,
    // Controller clock and reset (fixed pins of the controller board).
    (* location = "@AR1" *) input wire pfl_clk,
    (* location = "@AR2" *) input wire pfl_nreset
);
    kh_pfl_core #(.FLASH_TYPE(FLASH_TYPE), .ADDR_WIDTH(FLASH_ADDR_WIDTH), ^^
        .FPGA_DATA_WIDTH(FPGA_DATA_WIDTH), .FPGA_MAX_DATA_WIDTH(FPGA_MAX_DATA_WIDTH),
        .MSEL(FPGA_MSEL), .MSEL_CMP(FPGA_MSEL_CMP), .JTAG_MSEL(FPGA_JTAG_MSEL)) ^^
        core (.clk(pfl_clk), .nreset(pfl_nreset));
endmodule

// PFL engine: flash reader and configuration sequencer.
module kh_pfl_core #(
    parameter FLASH_TYPE = "CFI_FLASH",
    parameter ADDR_WIDTH = 27,
    parameter FPGA_DATA_WIDTH = 16,
    parameter FPGA_MAX_DATA_WIDTH = 16,
    parameter MSEL = 0,
    parameter MSEL_CMP = 0,
    parameter JTAG_MSEL = 0
) (
    input wire clk,
    input wire nreset
);
endmodule

// DUT test design of the Kestrel Hub bench. The bench library fills the
// "KH_AUTO" keyword markers for one DUT; a port whose pin is not wired on that
// DUT's board disappears with its line. In user mode the design answers the
// bench with its constant word (CONST-0 for the plain design, CONST-1 for the
// "_cmp" design), a count of its board oscillator and its JTAG atom value,
// and the plain design can remote-update to the image at DUT_RU_ADDR.
module kh_dut_top #(
    parameter DESIGN_KIND = "dut_test",
    parameter DUT_NAME = "&KH_AUTO_DUT_NAME&",
    parameter DUT_FAMILY = "&KH_AUTO_DUT_FAMILY&",
    parameter ATOM_FAMILY = "&KH_AUTO_DUT_FAMILY_ATOM_NAME&",
    parameter DUT_DESIGN_TYPE = &KH_AUTO_DUT_DESIGN_TYPE&,
    parameter [31:0] DUT_RU_ADDR = 32'h&KH_AUTO_DUT_RU_ADDR&,
    parameter DUT_REMOTE_UPDATE = "&KH_AUTO_DUT_REMOTE_UPDATE&"
) (
    (* location = "&KH_AUTO_OSC_CLK&" *) input wire osc_clk,
    (* location = "&KH_AUTO_DUT_PB0&" *) input wire pb0,
    (* location = "&KH_AUTO_DUT_PB1&" *) input wire pb1,
    (* location = "&KH_AUTO_DUT_PB2&" *) input wire pb2,
    (* location = "&KH_AUTO_DUT_PB3&" *) input wire pb3,
    (* location = "&KH_AUTO_DUT_LED0&" *) output wire led0,
    (* location = "&KH_AUTO_DUT_LED1&" *) output wire led1,
    (* location = "&KH_AUTO_DUT_LED2&" *) output wire led2,
    (* location = "&KH_AUTO_DUT_LED3&" *) output wire led3,
    (* location = "&KH_AUTO_DUT_STATUS_FB0&" *) output wire status_fb0,
    (* location = "&KH_AUTO_DUT_STATUS_FB1&" *) output wire status_fb1
);
    // Constant word read back in user mode.
    wire [31:0] const_word = DUT_DESIGN_TYPE ? 32'hFFFFFFFF : 32'h00000000;
    reg [25:0] osc_count = 26'd0;
    always @(posedge osc_clk) osc_count <= osc_count + 1'b1;

    assign led0 = osc_count[25]; // heartbeat on &KH_AUTO_DUT_LED0&
    assign led1 = pb0; // &KH_AUTO_DUT_LED1&
    assign led2 = pb1; // &KH_AUTO_DUT_LED2&
    assign led3 = pb2 & pb3; // &KH_AUTO_DUT_LED3& &KH_AUTO_DUT_PB2& &KH_AUTO_DUT_PB3&
    assign status_fb0 = const_word[0];
    assign status_fb1 = DUT_DESIGN_TYPE[0];

    kh_remote_update #(.MODE(DUT_REMOTE_UPDATE), ^^
        .PAGE1_ADDR(DUT_RU_ADDR),
        .FAMILY(ATOM_FAMILY)) ru_block (.clk(osc_clk), .trigger(~pb0)); ^^
endmodule

// Remote-update block: on a trigger the DUT reconfigures from PAGE1_ADDR
// (MODE "REMOTE"); a "STANDARD" design never leaves its image.
module kh_remote_update #(
    parameter MODE = "STANDARD",
    parameter [31:0] PAGE1_ADDR = 32'h00000000,
    parameter FAMILY = ""
) (
    input wire clk,
    input wire trigger
);
endmodule

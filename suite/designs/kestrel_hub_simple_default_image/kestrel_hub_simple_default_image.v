// Default image of the Kestrel Hub's controller FPGA: the kestrel controller
// IP as a node of the FPGA debug hub, beside two other hub nodes, driving the
// four DUT slots. The parameters are the design record that the simulated
// bench reads to decide what the loaded controller design does.
module kestrel_hub_simple_default_image #(
    parameter DESIGN_KIND = "kestrel_default",
    parameter KESTREL_NODE_ID = 132,
    parameter KESTREL_NODE_VERSION = 1,
    parameter HUB_NODE_COUNT = 3,
    parameter SLOT_COUNT = 4
) (
    (* location = "@AR1" *) input wire clk,
    (* location = "@AR2" *) input wire nreset
);
endmodule

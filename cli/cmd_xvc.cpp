// khbench xvc: serves one of the bench's cables over XVC 1.0 to any JTAG tool, through
// khjtagserver and under the bench lease (run/xvc_server.h). This file keeps the options
// and the help; the server is the run library's.
#include "bench_command.h"

#include "xvc_server.h"

namespace {

// CLI11 fills the bench options and the server settings in place through the shared pointer. Only
// the cable stays a string until run_xvc turns it into the server's dut flag.
struct XVC_ARGUMENTS {
    BENCH_OPTIONS bench;
    XVC_SERVER_SETTINGS server;
    std::string cable; // --cable: hub or dut
};

// Takes the arguments by value, so setting server.dut changes a copy, not the parsed options. The
// run library's status becomes the exit code through exit_status.
int run_xvc(XVC_ARGUMENTS args) {
    args.server.dut = args.cable == "dut";
    return exit_status(serve_xvc(args.bench, args.server));
}

// --cable is required here and has no default, unlike svf. The CLI check limits it to hub or dut.
const COMMAND_REGISTRAR k_xvc([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("xvc", "Serve the hub or the DUT cable to any JTAG tool over XVC 1.0");
    auto args = std::make_shared<XVC_ARGUMENTS>();
    cmd->add_option("--cable", args->cable, "the cable to serve: hub or dut")
        ->required()
        ->check(CLI::IsMember({"hub", "dut"}));
    // Range 0..65535. Port 0 is passed on as is.
    cmd->add_option("--port", args->server.port, "TCP port to listen on (default: 2542; 0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->type_name("N");
    // The option is kept so that --allow-remote can require it: with needs(), CLI11 rejects
    // --allow-remote when --listen was not given.
    auto* listen =
        cmd->add_option("--listen", args->server.listen,
                        "address to listen on (default: 127.0.0.1); one that is not loopback needs "
                        "--allow-remote")
            ->type_name("ADDR");
    cmd->add_flag("--allow-remote", args->server.allow_remote,
                  "with --listen: serve on an address other machines reach (no authentication: "
                  "anyone who reaches the port drives the cable)")
        ->needs(listen);
    cmd->add_flag("--hold", args->server.hold,
                  "hold the bench lease from start to end instead of only while a client is connected");
    // Writes into the bench options, not the server settings. CLI11 rejects a negative number
    // before run_xvc runs.
    cmd->add_option("--wait", args->bench.wait_s,
                    "seconds to wait for the bench while another command holds it (default: as long "
                    "as it takes; 0: refuse at once)")
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--record-jtag", args->server.record_dir,
                    "record each client's TCK cycles into DIR (hub-N.csv and hub-N.vcd, or dut-N.*)")
        ->type_name("DIR");
    // Passes both cable flags, where svf and the other calls above pass none.
    add_bench_options(cmd, args->bench, BENCH_HUB_CABLE | BENCH_DUT_CABLE);
    cmd->footer(
        std::string("Serves XVC 1.0 (getinfo:, settck:, shift:) on 127.0.0.1, port 2542 by default, and\n"
                    "sends every shift through the JTAG server to the chosen cable, until Ctrl-C or\n"
                    "SIGTERM. It prints the address to give the client, then a line per client that\n"
                    "connects, leaves, is refused or is closed. A shift may carry 8388608 bits (getinfo:\n"
                    "answers 1048576 bytes per vector). settck: answers the TCK period the JTAG server\n"
                    "runs the cable at (its configuration sets it), or the period asked for when the\n"
                    "cable runs at any period.\n"
                    "\n"
                    "The bench: a client gets the bench lease when it connects ('khbench bench status'\n"
                    "shows 'khbench xvc' with the client's address as its label) and gives it back when\n"
                    "it leaves or has sent nothing for xvc_idle_timeout_s seconds (a site setting,\n"
                    "default 300; the client is then closed), so a forgotten server never keeps the\n"
                    "night's regression off the bench. While another command holds the bench a client\n"
                    "waits up to --wait seconds, with a line naming the holder, and is then closed.\n"
                    "--hold takes the lease at start (waiting as long as --wait allows, else exit\n"
                    "status 6 naming the holder) and keeps it to the end. If khbench is killed, the\n"
                    "lease ends with it.\n"
                    "\n"
                    "Safety: XVC has no authentication. The server listens on loopback only; --listen\n"
                    "ADDR --allow-remote serves on another address, and then anyone who reaches that\n"
                    "port can shift anything into the cable's chain (the kestrel hub, or the DUTs)\n"
                    "while the bench is leased. One client at a time: another is closed at once and a\n"
                    "line says so. A client that sends what is no XVC command, or a shift larger than\n"
                    "the budget, is closed; the server goes on with the next client.\n"
                    "\n"
                    "--record-jtag DIR has the JTAG server record each client's TCK cycles into\n"
                    "DIR/hub-N.csv (for 'khbench trace') and DIR/hub-N.vcd (dut-N.* for the DUT cable),\n"
                    "N counting the clients; the line of a client that ends names its files.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 2 ended by Ctrl-C or SIGTERM; 1 the cable is not on the JTAG server or\n"
        "the port cannot be listened on; 4 an address that is not loopback without\n"
        "--allow-remote, or a bad option; 6 the JTAG server cannot be reached, or with --hold\n"
        "the bench stayed busy past --wait.\n\n"
        "Examples: khbench xvc --cable hub\n"
        "          openFPGALoader --cable xvc-client --ip 127.0.0.1 --port 2542 --detect\n"
        "          khbench xvc --cable dut --port 2600 --record-jtag rec --wait 60\n"
        "          khbench xvc --cable hub --listen 10.1.4.7 --allow-remote --hold");
    // Stores run_xvc's status in the caller's int. The copy made for run_xvc leaves the shared
    // arguments as they were parsed.
    cmd->callback([&exit_code, args] { exit_code = run_xvc(*args); });
});

} // namespace

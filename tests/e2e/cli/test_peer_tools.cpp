// The simulated bench seen by a tool of others: after 'khbench setup-jtag' has switched
// three slots into the DUT chain of a kept lab, Debian's OpenOCD scans that chain over
// khsim's remote_bitbang port and finds the three DUTs in chain order.
#include "bench_cli.h"

#include <regex>

namespace {

using namespace bench_cli;

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return "";
}

TEST_F(BenchCli, OpenocdFindsTheDutChainThatSetupJtagBuilt) {
    const std::string openocd = find_program("openocd");
    if (openocd.empty()) {
        GTEST_SKIP() << "openocd is not installed (apt-get install -y openocd)";
    }
    PROCESS_RESULT r = run({"lab", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(r.out, found, std::regex("port rbb_dut: ([0-9]+)\n"))) << r.out;
    const std::string port = found.str(1); // r is reused below: keep the port apart from its text

    // Slot 0 nearest TDI, then slot 1, slot 2 nearest TDO.
    r = run({"setup-jtag", "1230"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "JTAG chain set up: order 1230\n");

    // OpenOCD declares the taps from the TDO end.
    const PROCESS_RESULT scan = run_process({"/usr/bin/timeout",
                                             "60",
                                             openocd,
                                             "-c",
                                             "adapter driver remote_bitbang",
                                             "-c",
                                             "remote_bitbang host 127.0.0.1",
                                             "-c",
                                             "remote_bitbang port " + port,
                                             "-c",
                                             "transport select jtag",
                                             "-c",
                                             "jtag newtap slot2 dut -irlen 10 -expected-id 0x02c076b5",
                                             "-c",
                                             "jtag newtap slot1 dut -irlen 10 -expected-id 0x02b126b5",
                                             "-c",
                                             "jtag newtap slot0 dut -irlen 10 -expected-id 0x02a156b5",
                                             "-c",
                                             "init",
                                             "-c",
                                             "scan_chain",
                                             "-c",
                                             "shutdown"});
    const std::string out = scan.out + scan.err;
    const size_t slot2 = out.find("slot2.dut tap/device found: 0x02c076b5");
    const size_t slot1 = out.find("slot1.dut tap/device found: 0x02b126b5");
    const size_t slot0 = out.find("slot0.dut tap/device found: 0x02a156b5");
    ASSERT_NE(slot2, std::string::npos) << out;
    ASSERT_NE(slot1, std::string::npos) << out;
    ASSERT_NE(slot0, std::string::npos) << out;
    EXPECT_LT(slot2, slot1);
    EXPECT_LT(slot1, slot0);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

} // namespace

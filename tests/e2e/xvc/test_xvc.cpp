// khbench xvc as a lab engineer uses it, on a kept simulated lab: independent XVC clients
// (Debian's openFPGALoader, and the tests' own Python client written from the protocol's
// description, xvc_client.py) read the hub's and the DUT chain's IDCODEs through it; the
// bench lease is taken per client and named by 'khbench bench status', refused while
// another command holds the bench, and given back when the client leaves, falls silent or
// khbench is killed; one client at a time; malformed and oversized commands close only
// their client; a client's recording decodes with 'khbench trace'; the listen address
// stays on loopback unless --allow-remote; --hold keeps the bench from start to end.
#include "bench_cli.h"

#include <signal.h>

#include <regex>

namespace {

using namespace bench_cli;

const std::string k_client = k_source + "/tests/e2e/xvc/xvc_client.py";
const std::string k_hub_idcode = "0x0310d6b5";
// The DUT chain of 'setup-jtag 1230' from its TDO end: slots 2, 1 and 0.
const std::vector<std::string> k_dut_idcodes = {"0x02c076b5", "0x02b126b5", "0x02a156b5"};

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

class Xvc : public BenchCli {
protected:
    void TearDown() override {
        for (const pid_t pid : m_servers) {
            ::kill(pid, SIGKILL);
            finish(pid);
        }
        BenchCli::TearDown();
    }
    void start_lab() {
        const PROCESS_RESULT started = run({"lab", "start"});
        ASSERT_EQ(started.status, 0) << started.err;
    }
    // Starts 'khbench xvc ARGS --port 0' in the background (output in NAME.out and NAME.err)
    // and returns the port it serves, from the line that gives the client its address.
    int start_xvc(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), "xvc");
        args.insert(args.end(), {"--port", "0"});
        m_servers.push_back(start(args, name));
        const std::regex address("give the XVC client host 127\\.0\\.0\\.1, port ([0-9]+)\n");
        std::smatch match;
        std::string out;
        const bool ready = wait_until(
            [&] {
                out = output(name);
                return std::regex_search(out, match, address);
            },
            60);
        EXPECT_TRUE(ready) << out << output(name, ".err");
        return ready ? std::stoi(match[1]) : 0;
    }
    // Ends the server started last as Ctrl-C does; its exit status.
    int stop_xvc() {
        const pid_t pid = m_servers.back();
        m_servers.pop_back();
        ::kill(pid, SIGTERM);
        return finish(pid);
    }
    PROCESS_RESULT client(int port, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KHBENCH_TEST_PYTHON3, k_client, std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }
    // Starts the Python client in the background (output in NAME.out); its pid.
    pid_t start_client(int port, const std::vector<std::string>& args, const std::string& name) {
        const std::string out = m_root + "/work/" + name + ".out";
        const std::string port_text = std::to_string(port);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv = {const_cast<char*>(KHBENCH_TEST_PYTHON3),
                                       const_cast<char*>(k_client.c_str()),
                                       const_cast<char*>(port_text.c_str())};
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(KHBENCH_TEST_PYTHON3, argv.data());
            _exit(127);
        }
        return pid;
    }
    // Waits until the server's standard output holds `count` lines matching `pattern`.
    bool wait_for_lines(const std::string& name, const std::string& pattern, size_t count = 1) {
        const std::regex line(pattern);
        return wait_until(
            [&] {
                const std::string out = output(name);
                return static_cast<size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), line),
                                                         std::sregex_iterator())) >= count;
            },
            60);
    }
    PROCESS_RESULT open_fpga_loader(int port) {
        return run_process({"/usr/bin/timeout", "120", find_program("openFPGALoader"), "--cable",
                            "xvc-client", "--ip", "127.0.0.1", "--port", std::to_string(port), "--detect"});
    }
    std::string bench_holder() {
        const PROCESS_RESULT status = run({"bench", "status"});
        EXPECT_EQ(status.status, 0) << status.err;
        return status.out;
    }

    std::vector<pid_t> m_servers; // khbench xvc processes still running
};

// "14:03:11 127.0.0.1:40312 " at the start of a client's line.
const std::string k_client_line = "[0-9]{2}:[0-9]{2}:[0-9]{2} 127\\.0\\.0\\.1:[0-9]+ ";

TEST_F(Xvc, ClientsReadTheHubsIdcodeAndTheirRecordingDecodes) {
    start_lab();
    const int port = start_xvc({"--cable", "hub", "--record-jtag", "rec"}, "xvc");
    ASSERT_NE(port, 0);
    EXPECT_EQ(output("xvc"), "khbench xvc: serving the hub cable 'KH-Hub' over XVC 1.0 at 127.0.0.1:" +
                                 std::to_string(port) + ": give the XVC client host 127.0.0.1, port " +
                                 std::to_string(port) +
                                 "\nkhbench xvc: the bench is leased to each client while it is connected; "
                                 "Ctrl-C ends\n");
    const PROCESS_RESULT listed = client(port, {"idcodes"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "xvcServer_v1.0:1048576\nIDCODE " + k_hub_idcode + "\n");
    ASSERT_TRUE(wait_for_lines("xvc", k_client_line + "left after 3 shifts \\(334 TCK cycles\\), the bench "
                                                      "released; recorded into .*/rec/hub-1\\.csv and "
                                                      ".*/rec/hub-1\\.vcd \\(decode: khbench trace .*/rec/"
                                                      "hub-1\\.csv\\)\n"))
        << output("xvc");
    EXPECT_TRUE(std::regex_search(
        output("xvc"), std::regex(k_client_line + "connected: it drives the hub cable 'KH-Hub'; the "
                                                  "bench is leased to it\n")))
        << output("xvc");

    // The recording holds what the client did: the reset, the walk to Shift-DR and the read.
    const PROCESS_RESULT decoded = run({"trace", m_root + "/work/rec/hub-1.csv"});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_TRUE(contains(decoded.out, "SDR 321 TDI (")) << decoded.out;
    EXPECT_TRUE(contains(decoded.out, "0310D6B5")) << decoded.out;

    const std::string loader = find_program("openFPGALoader");
    if (loader.empty()) {
        GTEST_SKIP() << "openFPGALoader is not installed (apt-get install -y openfpgaloader); skipping its "
                        "detection through khbench xvc";
    }
    // It knows no device of this IDCODE: it names it, and stops.
    const PROCESS_RESULT detected = open_fpga_loader(port);
    EXPECT_TRUE(contains(detected.out + detected.err, "detected xvcServer version v1.0"))
        << detected.out << detected.err;
    EXPECT_TRUE(contains(detected.out + detected.err, "IDCODE: " + k_hub_idcode))
        << detected.out << detected.err;
    EXPECT_TRUE(wait_for_lines("xvc", k_client_line + "left after", 2)) << output("xvc");
    EXPECT_EQ(stop_xvc(), 2);
}

TEST_F(Xvc, TheDutChainShowsItsDevicesToEveryClient) {
    start_lab();
    ASSERT_EQ(run({"setup-jtag", "1230"}).status, 0);
    const int port = start_xvc({"--cable", "dut"}, "xvc");
    ASSERT_NE(port, 0);
    const PROCESS_RESULT listed = client(port, {"idcodes"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string expected = "xvcServer_v1.0:1048576\n";
    for (const std::string& idcode : k_dut_idcodes) {
        expected += "IDCODE " + idcode + "\n";
    }
    EXPECT_EQ(listed.out, expected);
    EXPECT_TRUE(std::regex_search(output("xvc"), std::regex("connected: it drives the DUT cable 'KH-DUT'")))
        << output("xvc");

    if (find_program("openFPGALoader").empty()) {
        GTEST_SKIP() << "openFPGALoader is not installed (apt-get install -y openfpgaloader); skipping its "
                        "detection through khbench xvc";
    }
    // Debian's version stops at the first IDCODE it does not know: the DUT nearest TDO.
    const PROCESS_RESULT detected = open_fpga_loader(port);
    EXPECT_TRUE(contains(detected.out + detected.err, "IDCODE: " + k_dut_idcodes[0]))
        << detected.out << detected.err;
}

TEST_F(Xvc, TheLeaseIsTheClientsAndOneClientIsServedAtATime) {
    start_lab();
    const int port = start_xvc({"--cable", "hub"}, "xvc");
    ASSERT_NE(port, 0);
    // A client that stays: the bench is leased to it, under its address.
    const pid_t holder = start_client(port, {"hold", "120"}, "holder");
    ASSERT_TRUE(wait_for_lines("xvc", k_client_line + "connected")) << output("xvc");
    std::smatch match;
    const std::string out = output("xvc");
    ASSERT_TRUE(std::regex_search(out, match, std::regex("(127\\.0\\.0\\.1:[0-9]+) connected")));
    const std::string first = match[1];
    const std::string status = bench_holder();
    EXPECT_TRUE(contains(status, "khbench xvc, label \"" + first + "\"")) << status;

    // A second client of the same server is closed at once.
    const PROCESS_RESULT second = client(port, {"send", "676574696e666f3a"}); // getinfo:
    EXPECT_EQ(second.out, "reply \nclosed\n");
    EXPECT_TRUE(wait_for_lines("xvc", k_client_line + "refused: " + regex_escape(first) +
                                          " is being served \\(one client at a time\\)\n"))
        << output("xvc");

    // Another server's client is refused while the bench is leased, the holder named.
    const int other = start_xvc({"--cable", "hub", "--wait", "0"}, "other");
    const PROCESS_RESULT refused = client(other, {"idcodes"});
    EXPECT_NE(refused.status, 0);
    const std::string holder_text =
        ", khbench xvc, label \"" + regex_escape(first) + "\", since [0-9:]{8}\\)";
    EXPECT_TRUE(wait_for_lines("other",
                               k_client_line + "refused: the bench is busy, held by .*" + holder_text + "\n"))
        << output("other");
    // And a server that wants the bench from its start gives up with exit status 6.
    const PROCESS_RESULT hold = run({"xvc", "--cable", "dut", "--hold", "--wait", "0", "--port", "0"});
    EXPECT_EQ(hold.status, 6);
    EXPECT_TRUE(
        std::regex_search(hold.err, std::regex("khbench: the bench is busy, held by .*" + holder_text)))
        << hold.err;

    // Once the first client has left, the bench is free again and the other server's next
    // client gets it.
    ::kill(holder, SIGTERM);
    finish(holder);
    EXPECT_TRUE(wait_for_lines("xvc", k_client_line + "left after 0 shifts \\(0 TCK cycles\\), the bench "
                                                      "released\n"))
        << output("xvc");
    const PROCESS_RESULT listed = client(other, {"idcodes"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "IDCODE " + k_hub_idcode)) << listed.out;
    EXPECT_EQ(stop_xvc(), 2);
    EXPECT_EQ(stop_xvc(), 2);
}

TEST_F(Xvc, ASilentClientIsClosedAndAKilledServerFreesTheBench) {
    start_lab();
    ::setenv("KHBENCH_XVC_IDLE_TIMEOUT_S", "2", 1);
    const int port = start_xvc({"--cable", "hub"}, "xvc");
    ::unsetenv("KHBENCH_XVC_IDLE_TIMEOUT_S");
    ASSERT_NE(port, 0);
    const PROCESS_RESULT silent = client(port, {"hold", "60"});
    EXPECT_EQ(silent.out, "xvcServer_v1.0:1048576\nconnected\nclosed by the server\n");
    EXPECT_TRUE(wait_for_lines("xvc", k_client_line +
                                          "closed: silent for 2 s \\(xvc_idle_timeout_s\\); after 0 "
                                          "shifts \\(0 TCK cycles\\), the bench released\n"))
        << output("xvc");
    EXPECT_TRUE(contains(bench_holder(), "free")) << bench_holder();

    // Killed while its client holds the bench: the lease ends with khbench.
    const pid_t holder = start_client(port, {"hold", "120"}, "holder");
    ASSERT_TRUE(wait_for_lines("xvc", k_client_line + "connected", 2)) << output("xvc");
    EXPECT_FALSE(contains(bench_holder(), "free"));
    const pid_t server = m_servers.back();
    m_servers.pop_back();
    ::kill(server, SIGKILL);
    EXPECT_EQ(finish(server), 128 + SIGKILL);
    EXPECT_TRUE(wait_until([&] { return contains(bench_holder(), "free"); }, 30)) << bench_holder();
    finish(holder);
}

TEST_F(Xvc, HoldKeepsTheBenchFromStartToEnd) {
    start_lab();
    const int port = start_xvc({"--cable", "hub", "--hold"}, "xvc");
    ASSERT_NE(port, 0);
    const std::string held = "bench held by .*khbench xvc, label \"serving 127\\.0\\.0\\.1:" +
                             std::to_string(port) + "\", since [0-9:]{8}\\)\n";
    EXPECT_TRUE(std::regex_search(bench_holder(), std::regex(held))) << bench_holder();
    const PROCESS_RESULT listed = client(port, {"idcodes"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(wait_for_lines("xvc", k_client_line + "left after 3 shifts \\(334 TCK cycles\\)\n"))
        << output("xvc");
    EXPECT_TRUE(std::regex_search(bench_holder(), std::regex(held))) << bench_holder();
    EXPECT_EQ(stop_xvc(), 2);
    EXPECT_TRUE(wait_until([&] { return bench_holder() == "bench free\n"; }, 30)) << bench_holder();
}

TEST_F(Xvc, MalformedAndOversizedCommandsCloseOnlyTheirClient) {
    start_lab();
    const int port = start_xvc({"--cable", "hub"}, "xvc");
    ASSERT_NE(port, 0);
    const std::string getinfo = "676574696e666f3a"; // "getinfo:"
    struct CASE {
        std::string bytes;  // what the client sends, in hex
        std::string reply;  // what comes back before the server closes, in hex
        std::string closed; // the server's line, after the client's address
    };
    const std::string info_reply =
        "7876635365727665725f76312e303a313034383537360a"; // xvcServer_v1.0:1048576\n
    const CASE cases[] = {
        {"68656c6c6f3a0a", "",
         "closed: unknown command 'hello:\\\\n' \\(XVC 1\\.0 has getinfo:, settck: and shift:\\); "
         "after 0 shifts \\(0 TCK cycles\\), the bench released"},
        // A command after a good one: the good one is answered first.
        {getinfo + "1b5b33316d", info_reply,
         "closed: unknown command '\\\\x1b\\[31m' \\(XVC 1\\.0 has getinfo:, settck: and shift:\\); after 0 "
         "shifts"},
        // A shift over the budget of 1048576 bytes a vector, closed from its header alone.
        {getinfo + "73686966743a" + "01000004", info_reply,
         "closed: shift of 67108865 bits, more than the 8388608 a shift may carry \\(getinfo: answers "
         "1048576 "
         "bytes per vector\\); after 0 shifts"},
        {"73686966743a" + std::string("ffffffff"), "",
         "closed: shift of 4294967295 bits, more than the 8388608 a shift may carry"},
        // A client that leaves in the middle of a shift.
        {"73686966743a" + std::string("20000000") + "ffff", "",
         "closed: left in the middle of a command \\(12 bytes of it came\\); after 0 shifts"},
    };
    size_t served = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.bytes);
        const bool leaves = contains(c.closed, "left in the middle");
        const PROCESS_RESULT sent = client(port, {"send", c.bytes});
        if (!leaves) {
            EXPECT_EQ(sent.out, "reply " + c.reply + "\nclosed\n");
        }
        EXPECT_TRUE(wait_for_lines("xvc", k_client_line + c.closed)) << output("xvc");
        // The server goes on with the next client.
        const PROCESS_RESULT listed = client(port, {"idcodes"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(contains(listed.out, "IDCODE " + k_hub_idcode)) << listed.out;
        EXPECT_TRUE(wait_for_lines("xvc", k_client_line + "left after 3 shifts", ++served)) << output("xvc");
    }
    EXPECT_TRUE(contains(bench_holder(), "free"));
}

TEST_F(Xvc, ListensOnLoopbackUnlessAllowedElsewhere) {
    struct CASE {
        std::vector<std::string> args;
        std::string error;
    };
    const CASE cases[] = {
        {{"--listen", "0.0.0.0"},
         "khbench: --listen 0.0.0.0 is not a loopback address: XVC has no authentication, so anyone who "
         "reaches "
         "the port drives the cable while the bench is leased; add --allow-remote to serve it there\n"},
        {{"--listen", "lab-pc-7"},
         "khbench: --listen lab-pc-7: not an IPv4 or IPv6 address (e.g. 127.0.0.1, ::1)\n"},
        {{"--allow-remote"}, "--allow-remote requires --listen"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"xvc", "--cable", "hub", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PROCESS_RESULT refused = run(args);
        EXPECT_EQ(refused.status, 4) << c.error;
        EXPECT_TRUE(contains(refused.err, c.error)) << refused.err;
        EXPECT_TRUE(lab_folders().empty()); // refused before any lab started
    }
}

} // namespace

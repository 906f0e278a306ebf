// A site's first day with khbench, end to end: the version of every program, the
// messages of a JTAG server that cannot be reached (the address tried, the setting
// it came from, what failed and what to do), bench profiles in the site settings,
// 'khbench doctor' against a healthy and a faulty lab, and 'khbench power'.
#include "bench_cli.h"
#include "khbench_version.h"

#include "tpc/tpc.h"
#include "tpc/tpc_wire.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>
#include <thread>

namespace bench_cli {
namespace {

const std::string k_build = KHBENCH_BINARY_DIR;

// The one answer of a fake server: what a JTAG server that cannot serve us says.
enum class FAKE_SERVER { WRONG_PROTOCOL, SILENT };

// A Unix socket server on `path` that answers the first connection as `kind` says,
// for the messages no real khjtagserver of this build gives.
class FAKE_JTAG_SERVER {
public:
    // Creates, binds and starts listening before the serving thread exists, so a client that
    // connects right after construction already finds the socket file. The backlog is 4, but serve
    // accepts only one connection.
    FAKE_JTAG_SERVER(const std::string& path, FAKE_SERVER kind) : m_kind(kind) {
        // SOCK_CLOEXEC stops the listening descriptor from being inherited across exec by the
        // khbench processes the tests start.
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        // tpc_wire_unix_address fills the sockaddr_un from the path. bind then creates the socket
        // file at that path, and the file must not exist yet.
        tpc_wire_unix_address(path, address);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        // serve runs on its own thread because accept blocks. The thread uses `this`, so the
        // object must outlive it, and the destructor makes sure of that by joining.
        m_thread = std::thread([this] { serve(); });
    }
    // shutdown on the listener makes a serve still blocked in accept return below zero, so join
    // does not hang when no client ever connected. If a client did connect, join waits until that
    // client closes its end, because serve reads until end of stream. close comes after join, so
    // the descriptor is not released while the thread can still use it.
    ~FAKE_JTAG_SERVER() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    // Copies are deleted: a copy would share the listener and the thread, while the thread's
    // lambda holds the address of the original.
    FAKE_JTAG_SERVER(const FAKE_JTAG_SERVER&) = delete;
    FAKE_JTAG_SERVER& operator=(const FAKE_JTAG_SERVER&) = delete;

private:
    // Accepts one client and reads one fixed-size header. For WRONG_PROTOCOL it then drains that
    // request's payload and answers with a protocol-error reply. For either kind it finally reads
    // until the client closes.
    void serve() {
        const int client = ::accept(m_listener, nullptr, nullptr);
        // A failed accept, such as the one the destructor's shutdown causes, ends the thread
        // without touching any client.
        if (client < 0) {
            return;
        }
        uint8_t head[k_tpc_wire_header_size];
        // MSG_WAITALL makes recv wait for the whole header. A short read, from a client that
        // closed early, skips the answer and goes straight to the drain loop.
        if (::recv(client, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head) &&
            m_kind == FAKE_SERVER::WRONG_PROTOCOL) {
            const TPC_WIRE_HEADER header = tpc_wire_decode_header(head);
            // The header's length field sizes the buffer, and reading the whole payload consumes
            // the request before the reply is sent.
            std::vector<uint8_t> payload(header.length);
            ::recv(client, payload.data(), payload.size(), MSG_WAITALL);
            // The reply body is an error code followed by text. In the old.sock case below,
            // khbench is expected to show this text after "speaks another protocol:".
            TPC_WIRE_WRITER reply;
            reply.put_u32(TPC_PROTOCOL_ERROR);
            reply.put_text("protocol version 1 not supported (server speaks 2)");
            // The reply's type is the request's type with the TPC_WIRE_REPLY bit set, and the
            // request id is echoed back. MSG_NOSIGNAL turns a send to an already closed client
            // into an error return instead of a SIGPIPE.
            const std::vector<uint8_t> frame =
                reply.frame(static_cast<uint16_t>(header.type | TPC_WIRE_REPLY), header.request_id);
            ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        // A silent server keeps the connection open until the client gives up and closes it.
        char byte = 0;
        // recv returns 0 when the client closes and a negative value on error, and either ends the
        // loop. For a SILENT server this loop is what holds the connection open while the client
        // waits out its time limit.
        while (::recv(client, &byte, 1, 0) > 0) {
        }
        ::close(client);
    }

    // Set once by the constructor and read only by serve, where it decides whether a request gets
    // an answer.
    FAKE_SERVER m_kind;   // how it answers
    // Shared by the constructor's bind and listen, serve's accept, and the destructor's shutdown
    // and close.
    int m_listener = -1;  // listening socket
    // Started last in the constructor and joined in the destructor.
    std::thread m_thread; // serving thread
};

// A socket file nobody listens on: bound, then closed.
void make_dead_socket(const std::string& path) {
    // Binding a Unix socket creates its file, and closing it without ever listening leaves that
    // file with nobody behind it. A connect then gets "connection refused" instead of "no such
    // socket", as the dead.sock case expects.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    tpc_wire_unix_address(path, address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

// Binds to port 0 on loopback (sin_port stays zero from value-initialization), so the kernel picks
// a free port. getsockname reads that port back, and closing the socket leaves a port nobody
// listens on for the tcp "connection refused" case.
uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Adds helpers to BenchCli that point a single command at a JTAG server and rewrite the site
// settings file.
class SiteCli : public BenchCli {
protected:
    // KHBENCH_JTAG_SERVER is set only around one 'khbench hw' run and then unset. The expected
    // messages therefore name the environment variable as the setting's source, and later runs in
    // the same test do not see it.
    PROCESS_RESULT hw_with_server(const std::string& address) {
        ::setenv("KHBENCH_JTAG_SERVER", address.c_str(), 1);
        PROCESS_RESULT r = run({"hw"});
        ::unsetenv("KHBENCH_JTAG_SERVER");
        return r;
    }
    void write_site(const std::string& text) { std::ofstream(m_root + "/site.ini") << text; }
};

// For each program, --version must exit 0 and print exactly khbench_version_line(name) plus a
// newline. That line must also match NAME X.Y.Z, optionally followed by "(git" and 12 hex digits,
// with an optional "-dirty".
TEST_F(SiteCli, EveryProgramTellsItsVersion) {
    const std::pair<const char*, std::string> programs[] = {
        {"khbench", k_exe},
        {"khsim", k_build + "/sim/khsim"},
        {"khjtagserver", k_build + "/jtagserver/khjtagserver"},
        {"orvant_sh", k_build + "/suite/bin/orvant_sh"},
        {"orvant_cpf", k_build + "/suite/bin/orvant_cpf"},
        {"orvant_pgm", k_build + "/suite/bin/orvant_pgm"},
    };
    for (const auto& [name, path] : programs) {
        const PROCESS_RESULT r = run_process({path, "--version"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, khbench_version_line(name) + "\n");
        EXPECT_TRUE(std::regex_match(
            r.out,
            std::regex(std::string(name) + " [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [0-9a-f]{12}(-dirty)?\\))?\n")))
            << r.out;
    }
}

// Every way of not reaching the server is told with the address, the setting it came
// from, what failed and what to do; a JTAG client error number always comes with its text.
TEST_F(SiteCli, UnreachableServerSaysWhereWhatAndWhatToDo) {
    // Every case passes its address through hw_with_server, so each expected message carries this
    // source suffix.
    const std::string env = "(jtag_server, from the environment variable KHBENCH_JTAG_SERVER)";
    // Appended to every case except the protocol case, which carries its own client error text
    // instead.
    const std::string no_server = " (JTAG client error 81: no JTAG server at the configured address)\n";
    // Prepared before the loop: dead.sock exists with no listener, none.sock is never created, the
    // port is free, and old_server answers with a protocol error.
    make_dead_socket(m_root + "/dead.sock");
    const uint16_t port = unused_port();
    // Lives until the end of the test. Its destructor's join waits for the khbench client to close
    // its connection, which happens when that process exits.
    FAKE_JTAG_SERVER old_server(m_root + "/old.sock", FAKE_SERVER::WRONG_PROTOCOL);
    struct CASE {
        std::string address;
        std::string err;
    };
    const CASE cases[] = {
        {"unix:" + m_root + "/none.sock", "khbench: cannot reach the JTAG server at unix:" + m_root +
                                              "/none.sock " + env + ": no such socket" + no_server +
                                              "khbench: start khjtagserver with this socket in its "
                                              "configuration, or set jtag_server to the socket "
                                              "it serves\n"},
        {"unix:" + m_root + "/dead.sock", "khbench: cannot reach the JTAG server at unix:" + m_root +
                                              "/dead.sock " + env + ": connection refused" + no_server +
                                              "khbench: no khjtagserver listens there (one that stopped may "
                                              "have left its socket file behind): "
                                              "start khjtagserver\n"},
        {"tcp:127.0.0.1:" + std::to_string(port),
         "khbench: cannot reach the JTAG server at tcp:127.0.0.1:" + std::to_string(port) + " " + env +
             ": connection refused" + no_server +
             "khbench: no khjtagserver listens there (one that stopped may have left its socket file "
             "behind): "
             "start khjtagserver\n"},
        {"tcp:10.0.0.1:2542", "khbench: 'tcp:10.0.0.1:2542' is not a JTAG server address " + env + no_server +
                                  "khbench: write jtag_server as unix:PATH or tcp:127.0.0.1:PORT\n"},
        {"unix:" + m_root + "/old.sock",
         "khbench: the JTAG server at unix:" + m_root + "/old.sock " + env +
             " speaks another protocol: protocol version 1 not supported (server speaks 2) (JTAG client "
             "error 84: "
             "the JTAG server speaks another protocol version or sent garbage)\n"
             "khbench: install the same version of khbench and khjtagserver (each has --version)\n"},
    };
    for (const CASE& c : cases) {
        // Labels any failure inside the loop with the address being tried.
        SCOPED_TRACE(c.address);
        const PROCESS_RESULT r = hw_with_server(c.address);
        // Every unreachable case exits 1 and prints nothing on stdout.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// A server that takes the connection and says nothing is given up after 7 s.
TEST_F(SiteCli, SilentServerIsATimeOut) {
    // The silent server accepts the connection but never answers. khbench is expected to give up
    // after 7 s, so this test takes at least that long.
    FAKE_JTAG_SERVER silent(m_root + "/silent.sock", FAKE_SERVER::SILENT);
    const PROCESS_RESULT r = hw_with_server("unix:" + m_root + "/silent.sock");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "khbench: the JTAG server at unix:" + m_root +
                  "/silent.sock (jtag_server, from the environment variable KHBENCH_JTAG_SERVER) took the "
                  "connection but did not answer within 7 s (JTAG client error 81: no JTAG server at the "
                  "configured address)\n"
                  "khbench: the server is overloaded or hung: check its log or restart it\n");
}

// A socket this user may not open. Root opens every socket, so as root the command runs
// as nobody, for whom the test's private folder is closed.
TEST_F(SiteCli, SocketOfAnotherUserIsPermissionDenied) {
    const std::string socket = m_root + "/closed.sock";
    // With mode 0 on the socket file, a non-root connect gets permission denied, because
    // connecting to a Unix socket needs write permission on its file.
    FAKE_JTAG_SERVER server(socket, FAKE_SERVER::SILENT);
    ::chmod(socket.c_str(), 0);
    std::vector<std::string> args = {k_exe, "hw"};
    // Root is not stopped by file permissions, so as root the command is prefixed with setpriv to
    // run it as uid and gid 65534 with no supplementary groups.
    if (::geteuid() == 0) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    ::setenv("KHBENCH_JTAG_SERVER", ("unix:" + socket).c_str(), 1);
    // The other user cannot read the test's settings file, which would be an error of its own.
    ::setenv("KHBENCH_CONFIG", "/dev/null", 1);
    // Right after the run, KHBENCH_CONFIG is pointed back at the test's site.ini and the server
    // address is unset, before any expectation is checked.
    const PROCESS_RESULT r = run_process(args);
    ::setenv("KHBENCH_CONFIG", (m_root + "/site.ini").c_str(), 1);
    ::unsetenv("KHBENCH_JTAG_SERVER");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "khbench: cannot reach the JTAG server at unix:" + socket +
                  " (jtag_server, from the environment variable KHBENCH_JTAG_SERVER): permission denied "
                  "(JTAG client error 81: no JTAG server at the configured address)\n"
                  "khbench: this user may not open the socket: join the group its server names in "
                  "socket_group (with socket_mode 0660), or run as the server's user\n");
}

// The site file's jtag_server names no server: 'run' and 'hw' both say so, not that a
// cable is missing or an error number.
TEST_F(SiteCli, SiteFileServerThatIsNotThereIsNamedWithItsLine) {
    write_site("# the lab's server\njtag_server = unix:/nonexistent\n");
    const std::string told =
        "khbench: cannot reach the JTAG server at unix:/nonexistent (jtag_server, from " + m_root +
        "/site.ini line 2): no such socket (JTAG client error 81: no JTAG server at the configured address)\n"
        "khbench: start khjtagserver with this socket in its configuration, or set jtag_server to the socket "
        "it "
        "serves\n";
    // hw only reports (exit 1); for a command that uses the bench it is a bench error (exit 6).
    const PROCESS_RESULT hw = run({"hw"});
    // hw only reports the problem, so it exits 1.
    EXPECT_EQ(hw.status, 1);
    EXPECT_EQ(hw.err, told);
    // run uses the bench, so the same problem is a bench error with exit 6. Its stderr has more
    // lines, so the message is searched for rather than compared whole.
    const PROCESS_RESULT listed = run({"run", write("one.txt", k_active_test), "--work-dir", "files"});
    EXPECT_EQ(listed.status, 6);
    EXPECT_NE(listed.err.find(told), std::string::npos) << listed.err;
}

// The library reads a site bench's user ini file in the middle of a run: one it cannot read
// stops every bench command before it starts, naming the setting and where it came from.
TEST_F(SiteCli, UnreadableUserIniFileStopsASiteBenchCommand) {
    // A folder given as user_ini, which the expected message says is not a file.
    const std::string folder = m_root + "/work";
    const std::string long_line = write("long.ini", "93=1\n" + std::string((1 << 20) + 1, '9') + "\n");
    const struct {
        std::string file;
        std::string problem;
    } cases[] = {
        {folder, folder + ": a folder, not a file"},
        {long_line, long_line + ":2: line longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        write_site("jtag_server = unix:/nonexistent\nuser_ini = " + c.file + "\n");
        ::unsetenv("KHBENCH_USER_INI");
        const PROCESS_RESULT r = run({"slots"});
        ::setenv("KHBENCH_USER_INI", (m_root + "/user.ini").c_str(), 1);
        // An unreadable user ini file stops the command with exit 4 before any bench work begins.
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, "khbench: the user ini file (user_ini, from " + m_root + "/site.ini line 2): " +
                             c.problem + "\n");
    }
}

TEST_F(SiteCli, BenchProfilesPickServerCablesAndSettings) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    const std::string server = "unix:" + kept_lab("socket");
    write_site("default_bench = lab-a\n"
               "[bench lab-a]\n"
               "jtag_server = " +
               server +
               "\n"
               "hub_cable = KH-Nope\n"
               "[bench lab-b]\n"
               "jtag_server = " +
               server +
               "\n"
               "hub_cable = 101\n"
               "dut_cable = KH-DUT\n"
               "[bench lab-c]\n"
               "jtag_server = unix:/nonexistent-lab-c\n"
               "[bench lab-d]\n"
               "hub_cable = 101\n");
    const std::string site = m_root + "/site.ini";

    // Without --bench, default_bench chooses lab-a. KH-Nope is not among the server's cables,
    // which the message lists with their ids.
    const PROCESS_RESULT a = run({"hw", "--select"});
    EXPECT_EQ(a.status, 1);
    EXPECT_TRUE(std::regex_match(
        a.err,
        std::regex(
            "khbench: hub cable 'KH-Nope' \\(hub_cable, from " + site +
            " line 4, \\[bench lab-a\\]\\) is not on the JTAG server at unix:/[^ ]+/jtag\\.sock \\(its "
            "cables: KH-Hub \\(id 101\\), KH-DUT \\(id 102\\)\\)\n")))
        << a.err;

    // lab-b gives the hub cable as id 101, which the server lists as KH-Hub, so --select prints
    // both cables with their ports.
    const PROCESS_RESULT b = run({"hw", "--select", "--bench", "lab-b"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "hub cable: KH-Hub [xvc-hub]\nDUT cable: KH-DUT [xvc-dut]\n");

    const PROCESS_RESULT c = run({"hw", "--bench", "lab-c"});
    EXPECT_EQ(c.status, 1);
    // Only the first line is compared, the part that names the socket, its source line and its
    // bench section.
    EXPECT_EQ(c.err.substr(0, c.err.find('\n')),
              "khbench: cannot reach the JTAG server at unix:/nonexistent-lab-c (jtag_server, from " + site +
                  " line 10, [bench lab-c]): no such socket (JTAG client error 81: no JTAG server at the "
                  "configured "
                  "address)");

    // An empty site string keeps the four-bench file. The one case that replaces the file comes
    // last, so every case before it still sees the four benches.
    struct CASE {
        std::vector<std::string> args;
        std::string site; // "" = the file above
        std::string err;
    };
    const CASE cases[] = {
        {{"hw", "--bench", "lab-x"},
         "",
         "khbench: bench 'lab-x' is not in the site settings (" + site +
             "; its benches: lab-a, lab-b, lab-c, lab-d)\n"},
        {{"slots", "--bench", "lab-b", "--sim", "x.khs"},
         "",
         "khbench: --sim runs a private simulated lab; it cannot be given with --bench\n"},
        // A bench without a JTAG server is a mistake of the settings, never the simulated lab.
        {{"slots", "--bench", "lab-d"},
         "",
         "khbench: bench 'lab-d' (--bench) has no JTAG server: set jtag_server in its [bench lab-d] section "
         "of " +
             site + "\n"},
        {{"power", "status"},
         "default_bench = ghost\n",
         "khbench: default_bench (from " + site +
             " line 1) names bench 'ghost', which is not in the site settings (" + site +
             "; its benches: none)\n"},
    };
    for (const CASE& k : cases) {
        if (!k.site.empty()) {
            write_site(k.site);
        }
        const PROCESS_RESULT r = run(k.args);
        // Every case here is a mistake in the arguments or the settings and exits 4.
        EXPECT_EQ(r.status, 4) << k.args[0];
        EXPECT_EQ(r.err, k.err);
    }
}

TEST_F(SiteCli, DoctorPassesEveryCheckOfTheSimulatedLab) {
    // Runs with no site bench and no lab started, so the doctor uses the private simulated lab.
    // lab_folders() being empty afterwards shows that this lab was removed.
    const PROCESS_RESULT r = run({"doctor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Some expected pieces stop mid-line, before a port or a path, so each piece is found as a
    // substring rather than compared whole.
    const std::string lines[] = {
        "\u2713 settings file " + m_root + "/site.ini (no bench chosen: the private simulated lab)\n",
        "\u2713 simulated lab: " + k_build + "/sim/khsim and " + k_build +
            "/jtagserver/khjtagserver, stand-ins in " + k_source + "/lab\n",
        "(jtag_server, from the simulated lab) answers: " + khbench_version_line("khjtagserver") +
            ", protocol 1\n",
        "\u2713 hub cable KH-Hub: id 101, port xvc-hub@127.0.0.1 (hub_cable, from the built-in default)\n",
        "\u2713 DUT cable KH-DUT: id 102, port xvc-dut@127.0.0.1 (dut_cable, from the built-in default)\n",
        "\u2713 hub chain: 1 device, IDCODE 0x0310D6B5\n",
        "\u2713 kestrel node found on the hub; slots: 0 DUT 0x02A156B5, 1 DUT 0x02B126B5, 2 DUT 0x02C076B5, "
        "3 card 4\n",
        "\u2713 power control: the power-control host 'khlab-power' (power_host, from the simulated lab) as "
        "'tstuser' reports the supply at '127.0.0.1:",
        "loads Net::Telnet from the lab's stand-ins (",
        "loads pexpect from the lab's stand-ins (",
        "\nall 14 checks passed\n",
    };
    for (const std::string& line : lines) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // No check may show the failure mark anywhere in the output.
    EXPECT_EQ(r.out.find("\u2717"), std::string::npos) << r.out;
    EXPECT_TRUE(lab_folders().empty());
}

// The lab's supply controller does not answer: the power check fails, names it and says
// what to do; every other check still passes.
TEST_F(SiteCli, DoctorNamesTheFailingCheckOfAFaultyLab) {
    // The default scenario plus a final "fault power_script" line, which makes the power script
    // fail while everything else stays healthy.
    const std::string scenario =
        write("power_down.khs", read_text(k_source + "/sim/scenarios/default.khs") + "fault power_script\n");
    const PROCESS_RESULT r = run({"doctor", "--sim", scenario});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            "\n\u2717 power control: the power-control host 'khlab-power' \\(power_host, from the simulated "
            "lab\\) as 'tstuser' did not report the supply at '127\\.0\\.0\\.1:[0-9]+': Net::Telnet: command "
            "[^ ]+ failed with status 1: [^\n]*powercntl: the supply's controller does not answer\n"
            "    what to do: check power_host, power_user, power_password and power_supply_address, and that "
            "the host and the supply's controller answer \\('khbench power status' tries again\\)\n")))
        << r.out;
    // Exactly one of the 14 checks fails, the power check matched above.
    EXPECT_NE(r.out.find("\n1 of 14 checks failed\n"), std::string::npos) << r.out;
}

// On a site's bench the doctor tells a server that is not there, and perl loading the
// lab's stand-in instead of the real Net::Telnet.
TEST_F(SiteCli, DoctorOfASiteBenchTellsServerAndStandIns) {
    write_site("[bench lab-3]\njtag_server = unix:/nonexistent\npower_perl = perl\n");
    ::setenv("PERL5LIB", (k_source + "/lab/perl").c_str(), 1);
    const PROCESS_RESULT r = run({"doctor", "--bench", "lab-3"});
    ::unsetenv("PERL5LIB");
    EXPECT_EQ(r.status, 1);
    const std::string lines[] = {
        "\u2713 settings file " + m_root + "/site.ini (bench lab-3)\n",
        "\u2717 JTAG server: cannot reach the JTAG server at unix:/nonexistent (jtag_server, from " + m_root +
            "/site.ini line 2, [bench lab-3]): no such socket (JTAG client error 81: no JTAG server at the "
            "configured address)\n"
            "    what to do: start khjtagserver with this socket in its configuration, or set jtag_server to "
            "the "
            "socket it serves\n",
        "\u2717 perl (perl) would load the lab's stand-in for Net::Telnet (" + k_source +
            "/lab/perl/Net/Telnet.pm), which reaches no real host\n"
            "    what to do: remove " +
            k_source + "/lab from PERL5LIB and PYTHONPATH, and install libnet-telnet-perl\n",
    };
    for (const std::string& line : lines) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

TEST_F(SiteCli, PowerSwitchesAndReportsTheSupplyThroughThePowerScripts) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    // The cases run in order on one lab, and each depends on the supply state the one before it
    // left: on, then off, then off, then cycled back on, then on with voltages per slot. In the
    // last case the second slot's 3.0 appears on rail 3 and the fourth slot's 1.2 on rail 6, while
    // rails 2, 5 and 7 keep 3.3, 1.2 and 5.
    const std::string rails_on =
        "Rail: 1  1.8V  ON\nRail: 2  3.3V  ON\nRail: 3  1.8V  ON\nRail: 4  1.8V  ON\n"
        "Rail: 5  1.2V  ON\nRail: 6  1.8V  ON\nRail: 7  5V  ON\nsupply: on\n";
    const std::string rails_off =
        "Rail: 1  1.8V  OFF\nRail: 2  3.3V  OFF\nRail: 3  1.8V  OFF\nRail: 4  1.8V  OFF\n"
        "Rail: 5  1.2V  OFF\nRail: 6  1.8V  OFF\nRail: 7  5V  OFF\nsupply: off\n";
    struct CASE {
        std::vector<std::string> args;
        std::string out;
    };
    const CASE cases[] = {
        {{"power", "status"}, rails_on},
        {{"power", "off"}, "bench supply switched off\n" + rails_off},
        {{"power", "status"}, rails_off},
        {{"power", "cycle"},
         "bench supply switched off\nbench supply switched on: powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 "
         "7 5\n" +
             rails_on},
        {{"power", "on", "--slots", "1.8,3.0,1.8,1.2"},
         "bench supply switched on: powercntl 1 1.8 2 3.3 3 3.0 4 1.8 5 1.2 6 1.2 7 5\n"
         "Rail: 1  1.8V  ON\nRail: 2  3.3V  ON\nRail: 3  3.0V  ON\nRail: 4  1.8V  ON\nRail: 5  1.2V  ON\n"
         "Rail: 6  1.2V  ON\nRail: 7  5V  ON\nsupply: on\n"},
    };
    for (const CASE& c : cases) {
        const PROCESS_RESULT r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
    // Two voltages where four are needed is an argument error, exit 4.
    const PROCESS_RESULT bad = run({"power", "on", "--slots", "1.8,3.0"});
    EXPECT_EQ(bad.status, 4);
    EXPECT_EQ(bad.err, "khbench: --slots must be four voltages, slot 0 to 3, e.g. 1.8,3.0,1.8,1.2\n");
}

// On a site's bench the power scripts' folder must be a folder of this machine: the built-in
// default names a workstation's drive, which is a relative folder here. Bench commands refuse it
// before they take the bench; the doctor names it.
TEST_F(SiteCli, SiteBenchRefusesAPowerScriptFolderThatIsNotAbsolute) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    // The site file names the lab's server but no power_script_dir, so the built-in default
    // applies, and that is not an absolute folder here.
    write_site("jtag_server = unix:" + kept_lab("socket") + "\n");
    const std::string problem = "power_script_dir 's:/data/tstuser/kestrel_hub_auto_file/' (the built-in "
                                "default) is not an absolute folder on this machine";
    const std::string advice = "set power_script_dir to the folder the power scripts are written to, as this "
                               "workstation sees it (the power host's view is power_host_script_dir)";
    const PROCESS_RESULT slots = run({"slots"});
    // slots refuses with exit 4 before taking the bench. The doctor reports the same problem with
    // its advice and exits 1.
    EXPECT_EQ(slots.status, 4) << slots.out << slots.err;
    EXPECT_EQ(slots.err, "khbench: " + problem + ": " + advice + "\n");
    const PROCESS_RESULT doctor = run({"doctor"});
    EXPECT_EQ(doctor.status, 1);
    EXPECT_NE(doctor.out.find("\u2717 " + problem + "\n    what to do: " + advice + "\n"), std::string::npos)
        << doctor.out;
    // Leaves a site file that sets nothing.
    write_site("# no site\n");
}

TEST_F(SiteCli, PowerFailureIsReportedWithTheHost) {
    const std::string scenario =
        write("power_down.khs", read_text(k_source + "/sim/scenarios/default.khs") + "fault power_script\n");
    // Uses the same faulty scenario as the doctor test. power status exits 1, and its stderr
    // carries both the script's own message and khbench's line naming the power-control host.
    const PROCESS_RESULT r = run({"power", "status", "--sim", scenario});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("powercntl: the supply's controller does not answer"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("\nkhbench: the bench supply's rails could not be read through the power-control host "
                   "'khlab-power' (see above; 'khbench doctor' checks the power control)\n"),
        std::string::npos)
        << r.err;
}

} // namespace
} // namespace bench_cli

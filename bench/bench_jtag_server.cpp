// JTAG path benchmarks: client library -> khjtagserver -> XVC cable server.
//
//   ninja khjtagserver bench_jtag_server && bench/bench_jtag_server
//
// The cable is khsim's hub cable when the build tree holds khsim (started here with
// its default bench), else the XVC test peer of the server tests (two simulated TAPs,
// run in this process). KHBENCH_BENCH_XVC=HOST:PORT names another XVC server. The
// server binary is KHJTAGSERVER_EXE, else the one of the build tree next to this
// program. KHBENCH_BENCH_QUEUE=yes turns on the cable's write queuing.
#include "../tests/integration/jtagserver/xvc_test_peer.h"
#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t k_cable_id = 1;
constexpr uint32_t k_long_bits = 8u << 20; // 8 Mbit

std::filesystem::path build_tree() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::string server_executable() {
    if (const char* path = std::getenv("KHJTAGSERVER_EXE")) {
        return path;
    }
    return (build_tree() / "jtagserver" / "khjtagserver").string();
}

pid_t start_process(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s\n", args[0].c_str());
        _exit(127);
    }
    return pid;
}

void stop_process(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Starts khsim and returns the address of its hub cable ("" when it did not come up).
std::string start_khsim(const std::string& folder, pid_t& pid) {
    const std::string ports = folder + "/khsim.ports";
    pid = start_process({(build_tree() / "sim" / "khsim").string(), "--ports-file", ports});
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(ports);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("xvc_hub=", 0) == 0) {
                return "127.0.0.1:" + line.substr(8);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

bool socket_answers(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Cable server, khjtagserver and an open, locked device, set up once per run.
class BENCH_LAB {
public:
    BENCH_LAB() {
        char folder[] = "/tmp/khjtag-bench-XXXXXX";
        m_folder = mkdtemp(folder);
        std::string address;
        if (const char* external = std::getenv("KHBENCH_BENCH_XVC")) {
            address = external;
            m_label = "xvc " + address;
        } else if (std::filesystem::exists(build_tree() / "sim" / "khsim")) {
            address = start_khsim(m_folder, m_khsim);
            m_label = "khsim";
        }
        if (address.empty()) {
            m_peer =
                std::make_unique<XVC_TEST_PEER>(std::vector<uint32_t>{0x0B52A0DDu, 0x02F311DDu}, 1u << 21);
            address = m_peer->address();
            m_label = "test peer";
        }
        const std::string socket_path = m_folder + "/server.sock";
        const char* queue = std::getenv("KHBENCH_BENCH_QUEUE");
        const bool queued = queue && std::string(queue) == "yes";
        if (queued) {
            m_label += ", queued writes";
        }
        std::ofstream(m_folder + "/server.ini")
            << "[server]\nsocket = " << socket_path << "\n[cable]\nname = Bench\nid = " << k_cable_id
            << "\naddress = " << address << "\nqueue_writes = " << (queued ? "yes" : "no")
            << (m_khsim > 0 ? "\nxvc_budget = per_vector\n" : "\n");
        m_server = start_process({server_executable(), "--config", m_folder + "/server.ini"});
        for (int i = 0; i < 500 && !socket_answers(socket_path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        site_setting_override("jtag_server", "unix:" + socket_path);
        open_device();
    }

    ~BENCH_LAB() {
        if (m_device) {
            tpc_close_device(m_device);
        }
        tpc_disconnect();
        stop_process(m_server);
        stop_process(m_khsim);
        std::filesystem::remove_all(m_folder);
    }

    BENCH_LAB(const BENCH_LAB&) = delete;
    BENCH_LAB& operator=(const BENCH_LAB&) = delete;

    TPC_OPEN* device() const { return m_device; }
    uint32_t ir_bits() const { return m_ir_bits; }
    const std::string& error() const { return m_error; }
    const std::string& label() const { return m_label; }

private:
    void open_device() {
        TPC_ERROR result = tpc_lock_chain(k_cable_id, 10000);
        if (result == TPC_OK) {
            result = tpc_scan_device_chain(k_cable_id);
        }
        uint32_t count = 0;
        if (result == TPC_OK &&
            tpc_read_device_chain(k_cable_id, &count, nullptr, true) != TPC_BUFFER_TOO_SMALL) {
            result = TPC_BAD_JTAG_CHAIN;
        }
        if (result == TPC_OK) {
            result =
                tpc_open_entire_device_chain(k_cable_id, &m_device, TPC_CHAIN_TYPE_JTAG, "JTAG Benchmark");
        }
        tpc_unlock_chain(k_cable_id);
        if (result == TPC_OK) {
            result = tpc_lock(m_device, 1000, TPC_PACK_LSB_FIRST);
        }
        m_ir_bits = 10 * count; // every device of the benches has a 10-bit instruction register
        if (result == TPC_OK) {
            result = tpc_access_ir(m_device, m_ir_bits, nullptr, nullptr, 0); // all in BYPASS
        }
        if (result != TPC_OK) {
            m_error = "set-up failed with error " + std::to_string(result) + " " + tpc_get_error_info();
        }
    }

    std::string m_folder;                  // private folder
    std::unique_ptr<XVC_TEST_PEER> m_peer; // cable server unless an external one is given
    pid_t m_server = 0;                    // khjtagserver
    pid_t m_khsim = 0;                     // khsim when started here
    std::string m_label;                   // which cable server is measured
    TPC_OPEN* m_device = nullptr;          // open and locked chain
    uint32_t m_ir_bits = 0;                // total instruction register length
    std::string m_error;                   // set-up failure
};

BENCH_LAB& lab() {
    static BENCH_LAB instance;
    return instance;
}

// One 8 Mbit data register scan; range(0) = 1 also captures every TDO bit.
void BM_JtagDrShift8Mbit(benchmark::State& state) {
    if (!lab().error().empty()) {
        state.SkipWithError(lab().error().c_str());
        return;
    }
    const bool capture = state.range(0) != 0;
    std::vector<uint8_t> tdi(k_long_bits / 8, 0x5A);
    std::vector<uint8_t> tdo(k_long_bits / 8);
    for (auto _ : state) {
        const TPC_ERROR result =
            tpc_access_dr(lab().device(), k_long_bits, TPC_SCAN_END_IN_IDLE, 0, k_long_bits, tdi.data(), 0,
                          capture ? k_long_bits : 0, capture ? tdo.data() : nullptr);
        if (result != TPC_OK) {
            state.SkipWithError(("scan failed: " + std::string(tpc_get_error_info())).c_str());
            break;
        }
    }
    state.SetLabel(lab().label());
    state.counters["Mbit_per_s"] =
        benchmark::Counter(static_cast<double>(k_long_bits) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JtagDrShift8Mbit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scans of one register read: instruction scan, write-only data scan (the
// register's address), instruction scan, and a 32-bit capture.
void BM_JtagRegisterReadScans(benchmark::State& state) {
    if (!lab().error().empty()) {
        state.SkipWithError(lab().error().c_str());
        return;
    }
    const uint8_t address[2] = {0x35, 0x01};
    uint8_t out[8] = {};
    TPC_OPEN* device = lab().device();
    const uint32_t ir = lab().ir_bits();
    for (auto _ : state) {
        if (tpc_access_ir(device, ir, nullptr, nullptr, 0) != TPC_OK ||
            tpc_access_dr(device, 10, TPC_SCAN_END_IN_IDLE, 0, 10, address, 0, 0, nullptr) != TPC_OK ||
            tpc_access_ir(device, ir, nullptr, nullptr, 0) != TPC_OK ||
            tpc_access_dr(device, 34, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, 0, 34, out) != TPC_OK) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    state.SetLabel(lab().label());
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["scans_per_s"] =
        benchmark::Counter(4.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JtagRegisterReadScans)->UseRealTime();

// A request that the server answers without touching the cable (zero Run-Test/Idle
// cycles in Run-Test/Idle): the client <-> server round trip alone.
void BM_JtagServerRoundTrip(benchmark::State& state) {
    if (!lab().error().empty()) {
        state.SkipWithError(lab().error().c_str());
        return;
    }
    for (auto _ : state) {
        if (tpc_run_test_idle(lab().device(), 0) != TPC_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_JtagServerRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

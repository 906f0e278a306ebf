// The delay other clients of khjtagserver see while one client runs a 2^28-cycle scan:
//
//   ninja khjtagserver khsim bench_jtag_contention && bench/bench_jtag_contention
//
// Two khsim benches (the lab's start-up, khlab) and one khjtagserver with three cables:
// the first khsim's hub and DUT cables (as in the simulated lab, where one khsim serves
// both) and the second khsim's DUT cable (a cable of its own cable server, as on a real
// bench). With the first argument 1 a child process holds the hub cable and clocks 2^28
// Run-Test/Idle cycles (the longest scan a request may ask for) again and again, from
// before the first iteration to after the last; with 0 the bench is quiet, for
// comparison. This process meanwhile asks for the lease status (answered by the server
// alone) or reads a 32-bit register through a DUT cable (second argument: 0 the first
// khsim's, 1 the second's). The time per iteration is the delay one such request sees;
// "max_ms" is the longest, "long_scan_s" the time one 2^28-cycle scan took.
#include "cfg/site_settings.h"
#include "khlab.h"
#include "tpc/tpc.h"

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr uint32_t k_long_scan_cycles = 1u << 28;
constexpr uint32_t k_hub_id = 101;     // the first khsim's hub cable
constexpr uint32_t k_dut_id = 102;     // the first khsim's DUT cable
constexpr uint32_t k_own_dut_id = 103; // the second khsim's DUT cable

// Opens and locks the whole chain of `chain`; null with `error` set when it cannot.
TPC_OPEN* open_locked(uint32_t chain, const char* application, std::string& error) {
    TPC_OPEN* device = nullptr;
    TPC_ERROR result = tpc_lock_chain(chain, 10000);
    if (result == TPC_OK) {
        result = tpc_open_entire_device_chain(chain, &device, TPC_CHAIN_TYPE_JTAG, application);
    }
    tpc_unlock_chain(chain);
    if (result == TPC_OK) {
        result = tpc_lock(device, 10000, TPC_PACK_LSB_FIRST);
    }
    if (result != TPC_OK) {
        error = "cable " + std::to_string(chain) + ": error " + std::to_string(result) + " " +
                tpc_get_error_info();
        tpc_close_device(device);
        return nullptr;
    }
    return device;
}

// The two khsims and the server, and the two DUT chains opened and locked by this process.
class CONTENTION_LAB {
public:
    CONTENTION_LAB() {
        char folder[] = "/tmp/khjtag-contention-XXXXXX";
        m_folder = mkdtemp(folder);
        std::map<std::string, int> first;
        std::map<std::string, int> second;
        std::filesystem::create_directories(m_folder + "/a");
        std::filesystem::create_directories(m_folder + "/b");
        m_error = khlab::start_khsim(m_folder + "/a", "", false, m_khsim[0], first);
        if (m_error.empty()) {
            m_error = khlab::start_khsim(m_folder + "/b", "", false, m_khsim[1], second);
        }
        const auto cable = [](const char* name, uint32_t id, int port) {
            khjtag::CABLE_CONFIG entry;
            entry.name = name;
            entry.id = id;
            entry.address = "127.0.0.1:" + std::to_string(port);
            entry.xvc_budget_per_vector = true;
            return entry;
        };
        khjtag::SERVER_CONFIG config;
        config.socket_path = m_folder + "/server.sock";
        config.cables = {cable("KH-Hub", k_hub_id, first["xvc_hub"]),
                         cable("KH-DUT", k_dut_id, first["xvc_dut"]),
                         cable("KH-DUT-2", k_own_dut_id, second["xvc_dut"])};
        const std::string ini = m_folder + "/server.ini";
        if (m_error.empty() && khjtag::write_server_config(ini, config, m_error)) {
            m_error = khlab::start_server(ini, config.socket_path, m_folder + "/server.log", false, m_server);
        }
        site_setting_override("jtag_server", "unix:" + config.socket_path);
        if (m_error.empty()) {
            m_dut[0] = open_locked(k_dut_id, "Contention Benchmark", m_error);
        }
        if (m_error.empty()) {
            m_dut[1] = open_locked(k_own_dut_id, "Contention Benchmark", m_error);
        }
    }
    ~CONTENTION_LAB() {
        stop_long_scans();
        for (TPC_OPEN* device : m_dut) {
            if (device) {
                tpc_close_device(device);
            }
        }
        tpc_disconnect();
        khlab::end_process(m_server);
        khlab::end_process(m_khsim[0]);
        khlab::end_process(m_khsim[1]);
        std::filesystem::remove_all(m_folder);
    }
    CONTENTION_LAB(const CONTENTION_LAB&) = delete;
    CONTENTION_LAB& operator=(const CONTENTION_LAB&) = delete;

    // Starts the child that clocks 2^28-cycle scans on the hub cable; returns once its first
    // scan has been sent.
    void start_long_scans() {
        int report[2];
        if (!m_error.empty() || m_scanner > 0 || pipe(report) != 0) {
            return;
        }
        m_scanner = fork();
        if (m_scanner == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(report[0]);
            std::string error;
            TPC_OPEN* hub = open_locked(k_hub_id, "Long Scan", error);
            char ready = hub ? 'R' : 'F';
            [[maybe_unused]] ssize_t told = write(report[1], &ready, 1);
            while (hub) {
                const auto start = CLOCK::now();
                if (tpc_run_test_idle(hub, k_long_scan_cycles) != TPC_OK) {
                    break;
                }
                const double seconds = std::chrono::duration<double>(CLOCK::now() - start).count();
                told = write(report[1], &seconds, sizeof seconds);
            }
            _exit(1);
        }
        close(report[1]);
        m_report = report[0];
        char ready = 0;
        if (read(m_report, &ready, 1) != 1 || ready != 'R') {
            m_error = "the long-scan process could not open the hub cable";
        }
        usleep(200000); // its first scan is under way
    }

    // The time the last finished 2^28-cycle scan took (waits for one when none has ended yet).
    double long_scan_seconds() {
        double seconds = 0;
        while (m_report >= 0 && read(m_report, &seconds, sizeof seconds) == sizeof seconds) {
            m_last_scan_s = seconds;
            break;
        }
        return m_last_scan_s;
    }

    void stop_long_scans() {
        if (m_scanner > 0) {
            kill(m_scanner, SIGKILL);
            waitpid(m_scanner, nullptr, 0);
            m_scanner = -1;
            // The server ends the scan it started for the child: a read of the hub's chain
            // is answered once the cable is free.
            uint32_t count = 0;
            tpc_read_device_chain(k_hub_id, &count, nullptr, false);
        }
        if (m_report >= 0) {
            close(m_report);
            m_report = -1;
        }
    }

    // The first khsim's DUT chain (0) or the second's (1).
    TPC_OPEN* dut(int64_t which) const { return m_dut[which != 0 ? 1 : 0]; }
    const std::string& error() const { return m_error; }

private:
    std::string m_folder;                    // private folder: the khsims' and the server's files
    pid_t m_khsim[2] = {-1, -1};             // the two cable servers
    pid_t m_server = -1;                     // khjtagserver
    TPC_OPEN* m_dut[2] = {nullptr, nullptr}; // the DUT chains, locked by this process
    pid_t m_scanner = -1;                    // the child that clocks the long scans
    int m_report = -1;                       // its reports: 'R', then each scan's time in seconds
    double m_last_scan_s = 0;                // the last of those times
    std::string m_error;                     // set-up failure
};

CONTENTION_LAB& lab() {
    static CONTENTION_LAB instance;
    return instance;
}

// Runs `request` once per iteration with the bench quiet (range(0) = 0) or during the
// long scans (1), timing each.
template <typename REQUEST>
void measure(benchmark::State& state, REQUEST request, const std::string& what = "") {
    const bool contended = state.range(0) != 0;
    if (contended) {
        lab().start_long_scans();
    }
    if (!lab().error().empty()) {
        state.SkipWithError(lab().error().c_str());
        return;
    }
    if (!contended && !request()) { // once untimed: whatever the server still runs for a child gone
        state.SkipWithError(("request failed: " + std::string(tpc_get_error_info())).c_str());
        return;
    }
    double longest = 0;
    for (auto _ : state) {
        const auto start = CLOCK::now();
        if (!request()) {
            state.SkipWithError(("request failed: " + std::string(tpc_get_error_info())).c_str());
            break;
        }
        longest = std::max(longest, std::chrono::duration<double, std::milli>(CLOCK::now() - start).count());
    }
    state.counters["max_ms"] = longest;
    if (contended) {
        state.counters["long_scan_s"] = lab().long_scan_seconds();
        lab().stop_long_scans();
    }
    state.SetLabel(std::string(contended ? "during 2^28-cycle scans on the hub cable" : "quiet bench") +
                   what);
}

void BM_LeaseStatus(benchmark::State& state) {
    measure(state, [] {
        TPC_LEASE_STATUS status{};
        return tpc_get_lease_status(&status, 600000) == TPC_OK;
    });
}
BENCHMARK(BM_LeaseStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DutRegisterRead(benchmark::State& state) {
    TPC_OPEN* device = lab().dut(state.range(1));
    measure(
        state,
        [device] {
            uint8_t captured[4] = {};
            return tpc_access_dr(device, 32, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, 0, 32, captured) == TPC_OK;
        },
        state.range(1) != 0 ? ", DUT cable on a cable server of its own" : ", DUT cable on the hub's khsim");
}
// The quiet runs first: a scan the server started for a child gone still runs until it ends.
BENCHMARK(BM_DutRegisterRead)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();

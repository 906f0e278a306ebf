// Replaying a configuration's exported SVF against the configuration's own JTAG time.
//
// On a private simulated lab (khlab), the benchmark runs the passive configuration of
// 'khbench configure vv5gxb7 ps 1_8v' through the bench library several times and sums,
// for each run, the time spent inside the JTAG client's calls (every tpc_* call of the
// engine and the programmer engine, timed by wrapping them at link time: the time
// inside JTAG operations, not the design suite's tools and the power scripts around
// them). One more run records the hub cable and turns the recording into SVF (the
// writer of --record-svf). Then the bench is switched off and on (khsim's control
// socket: the DUT and the controller FPGA come up unconfigured) and the SVF file is
// played, several times, by the SVF player of 'khbench svf' (its check pass included),
// by the khbench program as a user runs it, and by OpenOCD over khsim's remote_bitbang
// port when it is installed; after each play the DUT must be in user mode.
//
// Goal: the player's replay takes at most 1.5 times the configuration's JTAG time.
//
//   cmake --preset release && cmake --build --preset release
//   ./build/release/bench/bench_svf_replay [--runs N]
#include "khlab.h"
#include "pgmd_kh_manager.h"
#include "svf.h"

#include "cfg/site_settings.h"
#include "msg/msg.h"
#include "thr/thr.h"
#include "tpc/tpc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using CLOCK = std::chrono::steady_clock;

// Time spent inside the wrapped JTAG client calls, and how many there were.
double g_jtag_seconds = 0;
uint64_t g_jtag_calls = 0;

class JTAG_TIMER {
public:
    JTAG_TIMER() : m_start(CLOCK::now()) {}
    ~JTAG_TIMER() {
        g_jtag_seconds += std::chrono::duration<double>(CLOCK::now() - m_start).count();
        ++g_jtag_calls;
    }

private:
    CLOCK::time_point m_start;
};

} // namespace

// Every JTAG client call the flows make, wrapped with the linker's --wrap (bench/CMakeLists.txt):
// __wrap_X is called instead of X, __real_X is X.
#define KH_WRAP(mangled, result, name, params, args)                                                         \
    result real_##name params __asm__("__real_" mangled);                                                    \
    result wrap_##name params __asm__("__wrap_" mangled);                                                    \
    result wrap_##name params {                                                                              \
        JTAG_TIMER timer;                                                                                    \
        return real_##name args;                                                                             \
    }

KH_WRAP("_Z17tpc_find_hardwarejP12TPC_HARDWAREj", TPC_ERROR, find_by_id,
        (uint32_t i, TPC_HARDWARE* h, uint32_t t), (i, h, t))
KH_WRAP("_Z17tpc_find_hardwarePKcP12TPC_HARDWAREj", TPC_ERROR, find_by_name,
        (const char* n, TPC_HARDWARE* h, uint32_t t), (n, h, t))
KH_WRAP("_Z14tpc_lock_chainjj", TPC_ERROR, lock_chain, (TPC_CHAIN c, uint32_t t), (c, t))
KH_WRAP("_Z16tpc_unlock_chainj", TPC_ERROR, unlock_chain, (TPC_CHAIN c), (c))
KH_WRAP("_Z21tpc_read_device_chainjPjP10TPC_DEVICEb", TPC_ERROR, read_chain,
        (TPC_CHAIN c, uint32_t* n, TPC_DEVICE* d, bool w), (c, n, d, w))
KH_WRAP("_Z21tpc_scan_device_chainj", TPC_ERROR, scan_chain, (TPC_CHAIN c), (c))
KH_WRAP("_Z28tpc_open_entire_device_chainjPP8TPC_OPENjPKc", TPC_ERROR, open_chain,
        (TPC_CHAIN c, TPC_OPEN** d, uint32_t t, const char* a), (c, d, t, a))
KH_WRAP("_Z8tpc_lockP8TPC_OPENjj", TPC_ERROR, lock, (TPC_OPEN * d, uint32_t t, uint32_t p), (d, t, p))
KH_WRAP("_Z10tpc_unlockP8TPC_OPEN", TPC_ERROR, unlock, (TPC_OPEN * d), (d))
KH_WRAP("_Z16tpc_close_deviceP8TPC_OPEN", TPC_ERROR, close_device, (TPC_OPEN * d), (d))
KH_WRAP("_Z13tpc_access_irP8TPC_OPENjPKhPhj", TPC_ERROR, access_ir,
        (TPC_OPEN * d, uint32_t l, const uint8_t* i, uint8_t* o, uint32_t f), (d, l, i, o, f))
KH_WRAP("_Z13tpc_access_drP8TPC_OPENjjjjPKhjjPh", TPC_ERROR, access_dr,
        (TPC_OPEN * d, uint32_t l, uint32_t f, uint32_t wo, uint32_t wl, const uint8_t* i, uint32_t ro,
         uint32_t rl, uint8_t* o),
        (d, l, f, wo, wl, i, ro, rl, o))
KH_WRAP("_Z16tpc_any_sequenceP8TPC_OPENjPKhS2_Ph", TPC_ERROR, any_sequence,
        (TPC_OPEN * d, uint32_t n, const uint8_t* i, const uint8_t* m, uint8_t* o), (d, n, i, m, o))
KH_WRAP("_Z26tpc_any_sequence_from_idleP8TPC_OPENjPKhS2_Ph", TPC_ERROR, any_sequence_from_idle,
        (TPC_OPEN * d, uint32_t n, const uint8_t* i, const uint8_t* m, uint8_t* o), (d, n, i, m, o))
KH_WRAP("_Z17tpc_run_test_idleP8TPC_OPENj", TPC_ERROR, run_test_idle, (TPC_OPEN * d, uint32_t n), (d, n))

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(CLOCK::time_point start) {
    return std::chrono::duration<double>(CLOCK::now() - start).count();
}

// Runs a program with its output to /dev/null; its exit status.
int run_quietly(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string find_program(const std::string& name) {
    const std::string found = khlab::find_program(name);
    return access(found.c_str(), X_OK) == 0 ? found : "";
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    msg_set_stderr_output(false);
    thr_set_output_sink([](const THR_TOOL_OUTPUT&) {}); // the design suite's tools print what they made
    khlab::lab lab;
    if (const std::string error = khlab::start(khlab::options{}, lab); !error.empty()) {
        std::fprintf(stderr, "the lab does not start: %s\n", error.c_str());
        return 1;
    }
    // Stops the lab when main ends, after the manager declared below it is gone (its user
    // ini file lives in the lab's folder).
    struct LAB_GUARD {
        khlab::lab& lab;
        ~LAB_GUARD() { khlab::stop(lab); }
    } guard{lab};
    khlab::apply_settings(lab);
    khlab::put_suite_tools_on_path();
    const std::string work = lab.folder + "/work";
    std::filesystem::create_directories(work);
    if (chdir(work.c_str()) != 0) {
        return 1;
    }
    khlab::control control;
    control.connect(lab.ports["control"]);
    const auto configured = [&control] {
        std::map<std::string, std::string> state = control.state();
        return state["slot.0.config"] == "usermode" && state["slot.0.design"] == "dut_test";
    };
    const auto power_cycle = [&control] {
        control.run("powercntl off");
        control.run("powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5");
    };

    DWORD dut = 0, scheme = 0, vccpgm = 0;
    {
        PGMD_KH_GENERATOR lookup;
        lookup.get_database_index(PGMD_KH_DUT_INDEX, "vv5gxb7", dut);
        lookup.get_database_index(PGMD_KH_SCHEME_INDEX, "ps", scheme);
        lookup.get_database_index(PGMD_KH_VCCPGM_INDEX, "1_8v", vccpgm);
    }
    PGMD_KH_MANAGER manager;
    if (!manager.set_tpc_hardware(false, khlab::k_hub_cable_id) ||
        !manager.set_tpc_hardware(true, khlab::k_dut_cable_id)) {
        std::fprintf(stderr, "the cables cannot be selected\n");
        return 1;
    }
    const auto configure = [&] {
        std::vector<std::string> messages;
        return manager.configure_dut(dut, scheme, vccpgm, PGMD_NONE, PGMD_NONE, false, "", false, false, 0,
                                     false, &messages);
    };

    // The configuration's JTAG time.
    std::vector<double> jtag_times;
    std::vector<double> wall_times;
    uint64_t calls = 0;
    for (int run = 0; run < runs; ++run) {
        g_jtag_seconds = 0;
        g_jtag_calls = 0;
        const CLOCK::time_point start = CLOCK::now();
        if (!configure()) {
            std::fprintf(stderr, "the configuration failed\n");
            return 1;
        }
        wall_times.push_back(seconds_since(start));
        jtag_times.push_back(g_jtag_seconds);
        calls = g_jtag_calls;
    }

    // One more, recorded and turned into SVF.
    char state[8] = {};
    if (tpc_start_jtag_recording(khlab::k_hub_cable_id, work.c_str(), "hub", state) != TPC_OK ||
        !configure() || tpc_stop_jtag_recording(khlab::k_hub_cable_id) != TPC_OK) {
        std::fprintf(stderr, "the recorded configuration failed: %s\n", tpc_get_error_info());
        return 1;
    }
    SVF_WRITE_SETTINGS write;
    write.trace_path = work + "/hub.csv";
    write.output_path = work + "/hub.svf";
    write.start_state = state;
    if (!svf_write(write)) {
        std::fprintf(stderr, "the SVF file cannot be written\n");
        return 1;
    }
    const uint64_t svf_bytes = std::filesystem::file_size(write.output_path);

    // The replays.
    SVF_PLAY_SETTINGS play;
    play.path = write.output_path;
    play.chain = khlab::k_hub_cable_id;
    play.notes = false;
    std::vector<double> play_times;
    std::vector<double> play_jtag_times;
    SVF_PLAY_REPORT report;
    bool all_configured = true;
    for (int run = 0; run < runs; ++run) {
        power_cycle();
        g_jtag_seconds = 0;
        const CLOCK::time_point start = CLOCK::now();
        const SVF_RESULT result = svf_play(play, &report);
        play_times.push_back(seconds_since(start));
        play_jtag_times.push_back(g_jtag_seconds);
        if (result != SVF_RESULT::OK || !configured()) {
            std::fprintf(stderr, "svf_play run %d: result %d, DUT %s\n", run, static_cast<int>(result),
                         configured() ? "configured" : "not configured");
            all_configured = false;
        }
    }
    tpc_disconnect(); // the khbench program below is another client
    std::vector<double> program_times;
    // The khbench of the same build tree: build/<preset>/cli/khbench beside build/<preset>/bench/.
    const std::string khbench =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() + "/cli/khbench";
    for (int run = 0; run < runs; ++run) {
        power_cycle();
        const CLOCK::time_point start = CLOCK::now();
        const int status = run_quietly({khbench, "svf", write.output_path});
        program_times.push_back(seconds_since(start));
        if (status != 0 || !configured()) {
            std::fprintf(stderr, "khbench svf run %d: exit status %d, DUT %s\n", run, status,
                         configured() ? "configured" : "not configured");
            all_configured = false;
        }
    }
    std::vector<double> openocd_times;
    const std::string openocd = find_program("openocd");
    for (int run = 0; !openocd.empty() && run < runs; ++run) {
        power_cycle();
        const std::string clients_before = control.state()["hub_cable.clients"];
        const CLOCK::time_point start = CLOCK::now();
        const int status = run_quietly(
            {openocd, "-c", "adapter driver remote_bitbang", "-c", "remote_bitbang host 127.0.0.1", "-c",
             "remote_bitbang port " + std::to_string(lab.ports["rbb_hub"]), "-c", "transport select jtag",
             "-c", "jtag newtap bench tap -irlen 10", "-c", "init", "-c", "svf -quiet " + write.output_path,
             "-c", "shutdown"});
        openocd_times.push_back(seconds_since(start));
        // khsim counts a client that closed its connection until it has clocked all it sent.
        for (int wait = 0; wait < 3000 && control.state()["hub_cable.clients"] != clients_before; ++wait) {
            usleep(1000);
        }
        if (status != 0 || !configured()) {
            std::fprintf(stderr, "OpenOCD run %d: exit status %d, DUT %s\n", run, status,
                         configured() ? "configured" : "not configured");
            all_configured = false;
        }
    }

    const double jtag = median(jtag_times);
    const double replay = median(play_times);
    std::printf("passive configuration of VV5GXB7N2F40C2 (PS, 1.8 V) and the replay of its hub cable's SVF, "
                "median of %d runs\n",
                runs);
    std::printf("  configuration, whole flow          %8.1f ms\n", median(wall_times) * 1e3);
    std::printf("  configuration, inside JTAG calls   %8.1f ms  (%llu calls)\n", jtag * 1e3,
                static_cast<unsigned long long>(calls));
    std::printf("  SVF file                           %8.1f kB  (%llu statements, %llu TCK cycles)\n",
                svf_bytes / 1e3, static_cast<unsigned long long>(report.statements),
                static_cast<unsigned long long>(report.cycles));
    std::printf("  replay, svf_play (check and play)  %8.1f ms  (%.1f ms inside JTAG calls)\n", replay * 1e3,
                median(play_jtag_times) * 1e3);
    std::printf("  replay, 'khbench svf' program      %8.1f ms  (process start and lab look-up included)\n",
                median(program_times) * 1e3);
    if (!openocd_times.empty()) {
        std::printf("  replay, OpenOCD svf (remote_bitbang) %6.1f ms  (process start included)\n",
                    median(openocd_times) * 1e3);
    } else {
        std::printf("  replay, OpenOCD                    not installed\n");
    }
    std::printf("  ratio replay / configuration JTAG  %8.2f  (goal: at most 1.5)\n", replay / jtag);
    std::printf("  every replay left the DUT in user mode: %s\n", all_configured ? "yes" : "NO");
    return all_configured ? 0 : 1;
}

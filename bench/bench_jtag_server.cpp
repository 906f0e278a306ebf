// JTAG path benchmarks: client library -> khjtagserver -> XVC cable server.
//
//   ninja khjtagserver khsim bench_jtag_server && bench/bench_jtag_server
//
// The cable is khsim's hub cable (khsim started here with its default bench, with
// the lab's start-up, khlab); KHBENCH_BENCH_XVC=HOST:PORT names another XVC server.
// khsim and khjtagserver are those of the build tree, or of KHBENCH_LIBEXEC.
// KHBENCH_BENCH_QUEUE=yes turns on the cable's write queuing.
#include "cfg/site_settings.h"
#include "khlab.h"
#include "tpc/tpc.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t k_cable_id = 1;
constexpr uint32_t k_long_bits = 8u << 20; // 8 Mbit

// Cable server, khjtagserver and an open, locked device, set up once per run.
class BENCH_LAB {
public:
    BENCH_LAB() {
        char folder[] = "/tmp/khjtag-bench-XXXXXX";
        m_folder = mkdtemp(folder);
        khjtag::CABLE_CONFIG cable;
        cable.name = "Bench";
        cable.id = k_cable_id;
        if (const char* external = std::getenv("KHBENCH_BENCH_XVC")) {
            cable.address = external;
            m_label = "xvc " + cable.address;
        } else {
            std::map<std::string, int> ports;
            m_error = khlab::start_khsim(m_folder, "", false, m_khsim, ports);
            cable.address = "127.0.0.1:" + std::to_string(ports["xvc_hub"]);
            cable.xvc_budget_per_vector = true;
            m_label = "khsim";
        }
        const char* queue = std::getenv("KHBENCH_BENCH_QUEUE");
        cable.queue_writes = queue && std::string(queue) == "yes";
        if (cable.queue_writes) {
            m_label += ", queued writes";
        }
        khjtag::SERVER_CONFIG config;
        config.socket_path = m_folder + "/server.sock";
        config.cables = {cable};
        const std::string ini = m_folder + "/server.ini";
        if (m_error.empty() && khjtag::write_server_config(ini, config, m_error)) {
            m_error = khlab::start_server(ini, config.socket_path, m_folder + "/server.log", false, m_server);
        }
        site_setting_override("jtag_server", "unix:" + config.socket_path);
        if (m_error.empty()) {
            open_device();
        }
    }

    ~BENCH_LAB() {
        if (m_device) {
            tpc_close_device(m_device);
        }
        tpc_disconnect();
        khlab::end_process(m_server);
        khlab::end_process(m_khsim);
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

    std::string m_folder;         // private folder
    pid_t m_server = -1;          // khjtagserver
    pid_t m_khsim = -1;           // khsim when started here
    std::string m_label;          // which cable server is measured
    TPC_OPEN* m_device = nullptr; // open and locked chain
    uint32_t m_ir_bits = 0;       // total instruction register length
    std::string m_error;          // set-up failure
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

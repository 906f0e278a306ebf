// Kestrel register access through the whole stack: engine, JTAG client library,
// khjtagserver (XVC backend) and khsim. Goal: at least 20,000 register reads per
// second. Each read is four scans (IR USER1, DR VIR, IR USER0, DR capture).
//
// The benchmark starts a private lab with khlab (khsim and khjtagserver of the build
// tree, or of KHBENCH_LIBEXEC). Build them first:
//   ninja -C build/<dir> khsim khjtagserver bench_engine_kestrel
//   build/<dir>/bench/bench_engine_kestrel
#include "bench_lab.h"

#include "cfg/site_settings.h"
#include "pgmd_kh_engine.h"
#include "tpc/tpc.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

struct PGMD_KH_ENGINE_PROBE {
    explicit PGMD_KH_ENGINE_PROBE(PGMD_KH_ENGINE& engine) : e(engine) {}
    bool open_kestrel() {
        e.mem_new_kestrel(true);
        e.m_hardware_error = 0;
        return e.configure_kestrel_image() && e.startup_hardware(false, true);
    }
    bool read(PGMD_KESTREL_IP_INSTRUCTION r, DWORD count, QWORD& value) {
        return e.kestrel_simply_read(r, count, value, 0);
    }
    bool write(PGMD_KESTREL_IP_INSTRUCTION r, DWORD count, QWORD value, bool commit) {
        return e.kestrel_simply_write(r, count, value, commit);
    }
    void release() { e.release_all(); }
    TPC_OPEN* device() const { return e.m_kestrel_device; }

    PGMD_KH_ENGINE& e; // engine measured
};

namespace {

// One lab and one engine with the kestrel open for the whole program.
struct SETUP {
    BENCH_LAB lab;
    std::unique_ptr<PGMD_KH_ENGINE> engine;
    std::unique_ptr<PGMD_KH_ENGINE_PROBE> probe;
    std::string error;

    SETUP() {
        error = lab.start();
        if (!error.empty()) {
            return;
        }
        engine = std::make_unique<PGMD_KH_ENGINE>();
        probe = std::make_unique<PGMD_KH_ENGINE_PROBE>(*engine);
        if (!engine->set_tpc_hardware(false, khlab::k_hub_cable_id) || !probe->open_kestrel()) {
            error = "the kestrel could not be opened";
        }
    }
    ~SETUP() {
        if (probe) {
            probe->release();
        }
        probe.reset();
        engine.reset();
        tpc_disconnect();
    }
};

SETUP& setup() {
    static SETUP instance;
    return instance;
}

// Runs `step` once per iteration and reports its rate as `counter`; a step that fails ends the
// benchmark with `failure`.
template <class STEP>
void measure(benchmark::State& state, const char* counter, const char* failure, STEP step) {
    SETUP& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!step(s)) {
            state.SkipWithError(failure);
            return;
        }
    }
    state.counters[counter] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_KestrelRegisterRead(benchmark::State& state) {
    QWORD value = 0;
    measure(state, "reads_per_second", "register read failed", [&value](SETUP& s) {
        const bool read = s.probe->read(PGMD_KESTREL_IP_SLOT_INFO, 16, value);
        benchmark::DoNotOptimize(value);
        return read;
    });
}
BENCHMARK(BM_KestrelRegisterRead)->UseRealTime()->MinTime(2.0);

void BM_KestrelRegisterWrite(benchmark::State& state) {
    QWORD ratio = 0;
    measure(state, "writes_per_second", "register write failed", [&ratio](SETUP& s) {
        return s.probe->write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, 16 | (ratio++ & 15), false);
    });
}
BENCHMARK(BM_KestrelRegisterWrite)->UseRealTime()->MinTime(2.0);

// Reference: one capture-only DR scan straight through the JTAG client library.
void BM_RawCaptureScan(benchmark::State& state) {
    uint8_t tdo[2] = {};
    measure(state, "scans_per_second", "scan failed", [&tdo](SETUP& s) {
        return tpc_access_dr(s.probe->device(), 16, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, 0, 16, tdo) ==
               TPC_OK;
    });
}
BENCHMARK(BM_RawCaptureScan)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();

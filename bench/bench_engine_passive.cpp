// A passive configuration of a 1 MiB RBF end to end through the engine, the JTAG
// client library, khjtagserver and khsim: kestrel start-up, slot set-up, NCONFIG
// pulse and NSTATUS wait, the whole stream in one DR shift, CONDONE check. The
// user-mode reads are left out (they do not depend on the stream's size).
// Goal: at least 200 Mbit/s effective (stream bits over the call's wall time).
//
// Build khsim and khjtagserver first:
//   ninja -C build/<dir> khsim khjtagserver bench_engine_passive
//   build/<dir>/bench/bench_engine_passive
#include "bench_lab.h"

#include "cfg/site_settings.h"
#include "msg/msg.h"
#include "orvant_formats.h"
#include "pgmd_kh_engine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr DWORD k_velmor = 0; // DUT row, in slot 0 of the healthy bench
constexpr DWORD k_velmor_id = 0x02A156B5;
constexpr DWORD k_fpp_x8_msel = 0x18; // plain stream, 8 bits per DCLK
constexpr uint32_t k_stream_bytes = 1u << 20;

// A plain bitstream of the Velmor V test design, 1 MiB in all.
std::vector<uint8_t> make_rbf() {
    orvant::bitstream stream;
    stream.idcode = k_velmor_id;
    stream.device_hash = orvant::device_hash("VV5GXB7N2F40C2");
    stream.design = {{"DESIGN_KIND", "dut_test"}, {"DUT_DESIGN_TYPE", "0"}};
    const size_t overhead = orvant::encode_bitstream(stream).size();
    stream.filler_size = static_cast<uint32_t>(k_stream_bytes - overhead);
    return orvant::encode_bitstream(stream);
}

struct SETUP {
    BENCH_LAB lab;
    std::unique_ptr<PGMD_KH_ENGINE> engine;
    std::vector<uint8_t> rbf = make_rbf();
    std::string error;

    SETUP() {
        error = lab.start();
        if (!error.empty()) {
            return;
        }
        engine = std::make_unique<PGMD_KH_ENGINE>();
        if (!engine->set_tpc_hardware(false, khlab::k_hub_cable_id) ||
            !engine->set_tpc_hardware(true, khlab::k_dut_cable_id)) {
            error = "the cables could not be selected";
        }
    }
};

SETUP& setup() {
    static SETUP s;
    return s;
}

bool configure_once(SETUP& s) {
    return s.engine->passive_configure_dut(k_velmor, 0, 8, 1, k_fpp_x8_msel, k_fpp_x8_msel, PGMD_NONE,
                                           k_velmor_id, static_cast<DWORD>(s.rbf.size()), s.rbf.data(), false,
                                           false, false, nullptr, "", nullptr);
}

void BM_PassiveConfiguration1MiB(benchmark::State& state) {
    SETUP& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!configure_once(s)) {
            state.SkipWithError("the configuration failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.rbf.size()));
    state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(s.rbf.size()) * 8.0 / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PassiveConfiguration1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();

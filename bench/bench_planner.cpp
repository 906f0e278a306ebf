// Planner benchmarks: ordering and process plans of generated test lists.
//
// The five fields of a test must be long names of their tables, so a list can
// hold at most 3 x 6 x 4 x 7 x 6 = 3,024 distinct tests; a longer list holds a
// duplicate, which the planner refuses. Ordering is therefore measured on
// distinct lists up to 3,024 tests, and on 10,000 and 100,000 tests up to the
// refusal of the duplicate (parsing and all five ordering passes, which are
// the bulk of the work). The process plan accepts any list and is measured on
// 10,000 and 100,000 tests. Items per second staying flat across sizes shows
// linear growth.
#include "pgmd_kh_generator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

namespace {

const std::string& row(DWORD table, DWORD r) {
    return PGMD_KH_DATABASE[table].list[r].name;
}

std::string command(size_t label, DWORD code) {
    const DWORD clock = code % 6, memory = (code / 6) % 7, vccpgm = (code / 42) % 4,
                scheme = (code / 168) % 6, dut = (code / 1008) % 3;
    return "CMD t" + std::to_string(label) + " @" + row(0, dut) + " @" + row(1, scheme) + " @" +
           row(2, vccpgm) + " @" + row(3, memory) + " @" + row(4, clock);
}

// `count` tests in random order; distinct while count <= 3024, otherwise every
// combination once and the rest copies of combinations.
std::vector<std::string> generate_list(size_t count) {
    std::vector<DWORD> codes(3024);
    for (DWORD i = 0; i < codes.size(); ++i) {
        codes[i] = i;
    }
    std::mt19937 random(7);
    std::shuffle(codes.begin(), codes.end(), random);
    std::vector<std::string> list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        list.push_back(command(i, i < codes.size() ? codes[i] : codes[random() % codes.size()]));
    }
    return list;
}

void BM_OptimizeTestCase(benchmark::State& state) {
    const auto list = generate_list(static_cast<size_t>(state.range(0)));
    PGMD_KH_GENERATOR generator;
    for (auto _ : state) {
        std::vector<std::string> tests = list;
        std::unique_ptr<std::string[]> result(
            generator.optimize_test_case(static_cast<DWORD>(tests.size()), tests.data()));
        benchmark::DoNotOptimize(result.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OptimizeTestCase)->Arg(500)->Arg(1000)->Arg(2000)->Arg(3024)->Unit(benchmark::kMillisecond);

void BM_OptimizeUntilDuplicateRefused(benchmark::State& state) {
    const auto list = generate_list(static_cast<size_t>(state.range(0)));
    PGMD_KH_GENERATOR generator;
    for (auto _ : state) {
        std::vector<std::string> tests = list;
        try {
            std::unique_ptr<std::string[]> result(
                generator.optimize_test_case(static_cast<DWORD>(tests.size()), tests.data()));
            state.SkipWithError("duplicate not refused");
        } catch (const PLATFORM_INTERNAL_ERROR&) {
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OptimizeUntilDuplicateRefused)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond);

void BM_DetermineProcess(benchmark::State& state) {
    auto list = generate_list(static_cast<size_t>(state.range(0)));
    PGMD_KH_GENERATOR generator;
    for (auto _ : state) {
        auto process = generator.determine_process(static_cast<DWORD>(list.size()), list.data());
        benchmark::DoNotOptimize(process.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DetermineProcess)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

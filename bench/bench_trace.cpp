// Trace interpreter benchmarks: samples per second of the plain, "debug" and
// "armcs-dp" runs on realistic traces of 1 and 10 million samples, bits per
// second of single long scans (constant across lengths = linear time), and
// peak memory of a run on each trace (flat memory expected).
//
// The traces are generated once per process into the temporary folder: resets,
// idle runs, 4-bit instruction scans, 32- and 35-bit debug-port data scans,
// scans with pauses, and one long scan in the middle (a 1-million-sample trace
// can hold at most a 500 000-bit scan, since every bit takes two samples; it
// gets a 100 000-bit one, the 10-million-sample trace the million-bit one).
// Interpreter output goes to /dev/null while measuring. Rates are per CPU
// second of the (single-threaded) interpretation, so that other work on the
// machine does not distort them; the Time column shows the wall clock. Peak
// memory is the maximum resident size of a forked child that runs the
// interpretation once, also given above the child's size at start.
//
//   bench_trace                      run the benchmarks
//   bench_trace --write-trace=PATH [--samples=N] [--long-scan-bits=B] [--long-scan-only] [--no-pauses]
//                                    only write a realistic trace (default 1 000 000
//                                    samples, 100 000-bit long scan), or a reset and
//                                    one scan of B bits; used by bench/trace_compare_sigrok.sh
#include "pgmd_tool_manager.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Writes a trace table cycle by cycle, two samples per TCK cycle.
class TRACE_GENERATOR {
public:
    explicit TRACE_GENERATOR(const std::string& path) : m_file(std::fopen(path.c_str(), "wb"), &std::fclose) {
        if (!m_file) {
            std::perror(path.c_str());
            std::exit(1);
        }
        std::setvbuf(m_file.get(), nullptr, _IOFBF, 1 << 20);
        std::fputs("TMS TCK TDI TDO\n", m_file.get());
    }

    uint64_t samples() const { return m_samples; }

    void cycle(bool tms, bool tdi = false, bool tdo = false) {
        char line[16] = {tms ? '1' : '0', ' ', '0', ' ', tdi ? '1' : '0', ' ', tdo ? '1' : '0', '\n'};
        std::fwrite(line, 1, 8, m_file.get());
        line[2] = '1';
        std::fwrite(line, 1, 8, m_file.get());
        m_samples += 2;
    }
    void reset() {
        for (int i = 0; i < 5; ++i) {
            cycle(true);
        }
        cycle(false);
    }
    void idle(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            cycle(false);
        }
    }
    // From Run-Test/Idle back to Run-Test/Idle; `pause_at` < count pauses there for a few cycles.
    void scan(bool is_ir, uint64_t value, uint64_t tdo, unsigned count, unsigned pause_at = ~0u) {
        cycle(true);
        if (is_ir) {
            cycle(true);
        }
        cycle(false);
        cycle(false);
        for (unsigned i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            cycle(last || i == pause_at, (value >> (i % 64)) & 1, (tdo >> (i % 64)) & 1);
            if (i == pause_at && !last) {
                idle(3);      // Pause-DR / Pause-IR
                cycle(true);  // Exit2
                cycle(false); // back to Shift
            }
        }
        cycle(true);
        cycle(false);
    }
    void long_scan(uint64_t bits, std::mt19937_64& random) {
        cycle(true);
        cycle(false);
        cycle(false);
        uint64_t word = 0;
        for (uint64_t i = 0; i < bits; ++i) {
            if (i % 64 == 0) {
                word = random();
            }
            cycle(i + 1 == bits, (word >> (i % 64)) & 1, (word >> ((i + 7) % 64)) & 1);
        }
        cycle(true);
        cycle(false);
    }

private:
    std::unique_ptr<FILE, int (*)(FILE*)> m_file; // trace being written
    uint64_t m_samples = 0;                       // samples written (the header is not one)
};

uint64_t access_word(uint64_t rnw, uint64_t address, uint64_t data) {
    return rnw | (address << 1) | (data << 3);
}

// Realistic debug-port session traffic of `samples` samples with one scan of
// `long_bits` bits in the middle.
void write_realistic_trace(const std::string& path, uint64_t samples, uint64_t long_bits,
                           bool pauses = true) {
    TRACE_GENERATOR trace(path);
    std::mt19937_64 random(samples);
    bool long_done = false;
    trace.reset();
    static const uint64_t k_instructions[] = {10, 11, 14, 15, 8, 10, 11};
    while (trace.samples() + 400 < samples) {
        if (!long_done && trace.samples() > samples / 2) {
            trace.long_scan(long_bits, random);
            long_done = true;
            continue;
        }
        const unsigned pick = random() % 100;
        if (pick < 20) {
            trace.scan(true, k_instructions[random() % 7], 0, 4);
        } else if (pick < 70) {
            const uint64_t data = random() & 0xFFFFFFFF;
            trace.scan(false, access_word(random() & 1, random() & 3, data), 2 | (data << 3), 35);
        } else if (pick < 80) {
            trace.scan(false, random(), random(), 32);
        } else if (pick < 85) {
            trace.scan(false, random(), random(), 64, pauses ? 20 : ~0u);
        } else if (pick < 99) {
            trace.idle(1 + random() % 100);
        } else {
            trace.reset();
        }
    }
    while (trace.samples() + 2 <= samples) {
        trace.cycle(false);
    }
}

void write_long_scan_trace(const std::string& path, uint64_t bits) {
    TRACE_GENERATOR trace(path);
    std::mt19937_64 random(bits);
    trace.reset();
    trace.long_scan(bits, random);
}

// Trace files written by this run, removed when it ends.
std::vector<std::string> g_generated;

std::string temp_path(const std::string& name) {
    std::string path = (std::filesystem::temp_directory_path() / ("khbench_bench_" + name)).string();
    g_generated.push_back(path);
    return path;
}

// Trace files generated once per process.
const std::string& realistic_trace(uint64_t samples, uint64_t long_bits) {
    static std::map<std::pair<uint64_t, uint64_t>, std::string> paths;
    auto found = paths.find({samples, long_bits});
    if (found == paths.end()) {
        const std::string path =
            temp_path("realistic_" + std::to_string(samples) + "_" + std::to_string(long_bits) + ".trace");
        write_realistic_trace(path, samples, long_bits);
        found = paths.emplace(std::pair{samples, long_bits}, path).first;
    }
    return found->second;
}

const std::string& long_scan_trace(uint64_t bits) {
    static std::map<uint64_t, std::string> paths;
    auto found = paths.find(bits);
    if (found == paths.end()) {
        const std::string path = temp_path("long_scan_" + std::to_string(bits) + ".trace");
        write_long_scan_trace(path, bits);
        found = paths.emplace(bits, path).first;
    }
    return found->second;
}

// Sends standard output to /dev/null while it lives.
class STDOUT_TO_NULL {
public:
    STDOUT_TO_NULL() {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~STDOUT_TO_NULL() {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    STDOUT_TO_NULL(const STDOUT_TO_NULL&) = delete;
    STDOUT_TO_NULL& operator=(const STDOUT_TO_NULL&) = delete;

private:
    int m_saved; // the real standard output
};

bool interpret(const std::string& path, const char* options) {
    PGMD_TOOL_MANAGER tools;
    return tools.extract_jtag_info(path, "", options);
}

// Peak resident memory (KiB) of a child process that interprets `path` once,
// or only starts when `path` is empty.
long child_peak_kib(const std::string& path, const char* options) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        STDOUT_TO_NULL quiet;
        const bool ok = path.empty() || interpret(path, options);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

void run_trace(benchmark::State& state, const char* options) {
    const uint64_t samples = static_cast<uint64_t>(state.range(0));
    const std::string& path = realistic_trace(samples, static_cast<uint64_t>(state.range(1)));
    {
        STDOUT_TO_NULL quiet;
        for (auto _ : state) {
            if (!interpret(path, options)) {
                state.SkipWithError("interpretation failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
    state.counters["samples_per_s"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate);
    const long baseline = child_peak_kib("", options);
    const long peak = child_peak_kib(path, options);
    state.counters["peak_KiB"] = static_cast<double>(peak);
    state.counters["peak_over_start_KiB"] = static_cast<double>(peak - baseline);
}

void BM_trace_plain(benchmark::State& state) {
    run_trace(state, "");
}
void BM_trace_debug(benchmark::State& state) {
    run_trace(state, "debug");
}
void BM_trace_armcs_dp(benchmark::State& state) {
    run_trace(state, "armcs-dp");
}

void BM_long_scan(benchmark::State& state) {
    const uint64_t bits = static_cast<uint64_t>(state.range(0));
    const std::string& path = long_scan_trace(bits);
    {
        STDOUT_TO_NULL quiet;
        for (auto _ : state) {
            interpret(path, "");
        }
    }
    // Constant bits per second across lengths shows linear time.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bits));
}

// Arguments: samples, bits of the long scan. The 10-million-sample trace is run
// with the million-bit scan and with the 1-million-sample trace's 100 000-bit
// scan, so that peak memory can be compared at equal longest scan.
void trace_sizes(benchmark::internal::Benchmark* b) {
    b->Args({1000000, 100000})->Args({10000000, 1000000})->Args({10000000, 100000});
    b->ArgNames({"samples", "long_scan_bits"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_trace_plain)->Apply(trace_sizes);
BENCHMARK(BM_trace_debug)->Apply(trace_sizes);
BENCHMARK(BM_trace_armcs_dp)->Apply(trace_sizes);
BENCHMARK(BM_long_scan)
    ->Arg(125000)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond);

// Handles --write-trace=PATH --samples=N; true when it did.
bool write_trace_only(int argc, char** argv) {
    std::string path;
    uint64_t samples = 1000000;
    uint64_t long_bits = 100000;
    bool long_scan_only = false;
    bool pauses = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--write-trace=", 14) == 0) {
            path = argv[i] + 14;
        } else if (std::strncmp(argv[i], "--samples=", 10) == 0) {
            samples = std::strtoull(argv[i] + 10, nullptr, 10);
        } else if (std::strncmp(argv[i], "--long-scan-bits=", 17) == 0) {
            long_bits = std::strtoull(argv[i] + 17, nullptr, 10);
        } else if (std::strcmp(argv[i], "--long-scan-only") == 0) {
            long_scan_only = true;
        } else if (std::strcmp(argv[i], "--no-pauses") == 0) {
            pauses = false;
        }
    }
    if (path.empty()) {
        return false;
    }
    if (long_scan_only) {
        write_long_scan_trace(path, long_bits);
    } else {
        write_realistic_trace(path, samples, long_bits, pauses);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (write_trace_only(argc, argv)) {
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : g_generated) {
        std::remove(path.c_str());
    }
    return 0;
}

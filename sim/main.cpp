// khsim: the simulated Kestrel Hub bench as a daemon (see README.md).
//
// Loads a scenario (the built-in healthy bench by default), opens its loopback listeners, prints the
// ports (and writes them to --ports-file), then serves until SIGINT/SIGTERM or a control "shutdown",
// and says at the end how many requests each cable answered.
#include "bench.h"
#include "khbench_version.h"
#include "line_reader.h"
#include "server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set to 1 by the signal handler and polled by the server loop through the pointer handed to run;
// nothing in this file ever sets it back to 0.
volatile int g_stop = 0;

// Handles SIGINT and SIGTERM. It only stores the flag, so run returns normally and main still
// prints the per-cable request counts.
void on_signal(int) {
    g_stop = 1;
}

void usage(FILE* out) {
    std::fputs("usage: khsim [options]\n"
               "  --scenario FILE          bench scenario (default: the built-in healthy bench)\n"
               "  --xvc-hub-port N         XVC server for the hub cable (0 = a free port)\n"
               "  --xvc-dut-port N         XVC server for the DUT cable\n"
               "  --rbb-hub-port N         remote_bitbang server for the hub cable\n"
               "  --rbb-dut-port N         remote_bitbang server for the DUT cable\n"
               "  --control-port N         control socket\n"
               "  --ports-file FILE        write name=port lines here once listening\n"
               "  --xvc-vector-bytes N     XVC vector budget in bytes (at least 1048576)\n"
               "  --busy-poll-us N         busy-wait this long after a request before sleeping\n"
               "                           (0 to 10000, default 100; 0 = sleep at once)\n"
               "  --latency-us N           answer each cable request N microseconds after it came\n"
               "                           in, as a USB cable or a network XVC server (0 to 1000000,\n"
               "                           default 0)\n"
               "  --check                  load the scenario, report errors and exit\n"
               "  --faults                 list the faults a scenario can inject and exit\n"
               "  --version                print the version and exit\n"
               "All servers listen on 127.0.0.1 only.\n",
               out);
}

// Only text that parse_number accepts as a value up to 65535 gets through, so the narrowing cast
// cannot lose bits. Per the usage text, 0 asks for a free port.
bool parse_port(const char* text, std::uint16_t& port) {
    std::uint64_t v = 0;
    if (!khsim::parse_number(text, 65535, v)) {
        return false;
    }
    port = static_cast<std::uint16_t>(v);
    return true;
}

} // namespace

// Exit codes are 0 after an informational option, a passing --check or a normal stop. They are 4
// for a bad option or a scenario that cannot be read or loaded, and 1 when the listeners cannot be
// opened or the ports file cannot be written.
int main(int argc, char** argv) {
    khsim::server_options options;
    std::string scenario_path, ports_file;
    bool check_only = false;
    // Flag k writes options.ports[k] and is later printed as listener_kind k, so the position of
    // each string here is what ties a flag to its listener.
    const char* port_flags[khsim::k_listener_count] = {"--xvc-hub-port", "--xvc-dut-port", "--rbb-hub-port",
                                                       "--rbb-dut-port", "--control-port"};
    // Arguments are handled left to right: --faults, --help and --version exit at once and ignore
    // everything after them, and an option given twice keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options that take a value consume argv[i + 1] by pre-incrementing i. When such an option
        // is the last word, has_value is false, and it falls through to the unknown-or-incomplete
        // error; a port flag prints its own message instead.
        const bool has_value = i + 1 < argc;
        if (arg == "--faults") {
            std::fputs(khsim::fault_help_rows().c_str(), stdout);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s\n", khbench_version_line("khsim").c_str());
            return 0;
        }
        if (arg == "--check") {
            check_only = true;
            continue;
        }
        bool matched = false;
        for (int k = 0; k < khsim::k_listener_count; ++k) {
            if (arg == port_flags[k]) {
                if (!has_value || !parse_port(argv[++i], options.ports[k])) {
                    std::fprintf(stderr, "khsim: %s needs a port number 0 to 65535\n", arg.c_str());
                    return 4;
                }
                matched = true;
            }
        }
        if (matched) {
            continue;
        }
        if (arg == "--scenario" && has_value) {
            scenario_path = argv[++i];
        } else if (arg == "--ports-file" && has_value) {
            ports_file = argv[++i];
        } else if (arg == "--busy-poll-us" && has_value) {
            std::uint64_t v = 0;
            if (!khsim::parse_number(argv[++i], 10000, v)) {
                std::fprintf(stderr, "khsim: --busy-poll-us must be 0 to 10000\n");
                return 4;
            }
            options.busy_poll_us = static_cast<std::uint32_t>(v);
        } else if (arg == "--latency-us" && has_value) {
            std::uint64_t v = 0;
            if (!khsim::parse_number(argv[++i], 1000000, v)) {
                std::fprintf(stderr, "khsim: --latency-us must be 0 to 1000000\n");
                return 4;
            }
            options.latency_us = static_cast<std::uint32_t>(v);
        } else if (arg == "--xvc-vector-bytes" && has_value) {
            std::uint64_t v = 0;
            // The upper bound 64U << 20 is 67108864 and the lower bound is
            // k_default_xvc_vector_bytes; the message gives the range as 1048576 to 67108864.
            if (!khsim::parse_number(argv[++i], 64U << 20, v) || v < khsim::k_default_xvc_vector_bytes) {
                std::fprintf(stderr, "khsim: --xvc-vector-bytes must be 1048576 to 67108864\n");
                return 4;
            }
            options.xvc_vector_bytes = static_cast<std::uint32_t>(v);
        } else {
            std::fprintf(stderr, "khsim: unknown or incomplete option '%s'\n", arg.c_str());
            usage(stderr);
            return 4;
        }
    }

    khsim::bench bench;
    // Without --scenario, the built-in scenario text is loaded and "default" is passed to
    // load_scenario as its source name.
    std::string text = khsim::k_default_scenario, source = "default", error;
    if (!scenario_path.empty()) {
        // Within the limits of every text file: a folder, /dev/zero or a runaway file is refused.
        if (!line_read_file(scenario_path, text, error)) {
            std::fprintf(stderr, "khsim: %s\n", error.c_str());
            return 4;
        }
        source = scenario_path;
    }
    // The scenario is fully parsed before any socket opens, so --check reports exactly the errors
    // a real start would hit and exits without listening.
    if (!bench.load_scenario(text, source, error)) {
        std::fprintf(stderr, "khsim: %s\n", error.c_str());
        return 4;
    }
    if (check_only) {
        return 0;
    }

    // With SIGPIPE ignored, writing to a client that has already closed fails with an error from
    // the write call instead of terminating the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // sa_flags stays zero, so SA_RESTART is not set and a blocking call interrupted by SIGINT or
    // SIGTERM returns with EINTR rather than resuming.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The port lines are printed only after open succeeds, so each one shows the port its listener
    // actually holds.
    khsim::server srv(bench, options);
    if (!srv.open(error)) {
        std::fprintf(stderr, "khsim: %s\n", error.c_str());
        return 1;
    }
    for (int k = 0; k < khsim::k_listener_count; ++k) {
        const auto kind = static_cast<khsim::listener_kind>(k);
        std::printf("khsim: %s=127.0.0.1:%u\n", khsim::listener_name(kind), srv.port(kind));
    }
    if (!ports_file.empty() && !srv.write_ports_file(ports_file, error)) {
        std::fprintf(stderr, "khsim: %s\n", error.c_str());
        return 1;
    }
    // "ready" follows the port lines and the ports file, and the flush pushes them all out, so a
    // parent reading a piped stdout can start once it sees this line instead of waiting on the
    // buffer.
    std::printf("khsim: ready\n");
    std::fflush(stdout);
    // Blocks until g_stop is set by a signal or the server stops on its own, for example after a
    // control "shutdown".
    srv.run(&g_stop);
    // The round trips the cables' clients waited for, for whoever reads the log.
    std::printf("khsim: requests answered: hub_cable %llu, dut_cable %llu\n",
                static_cast<unsigned long long>(bench.hub_cable().requests()),
                static_cast<unsigned long long>(bench.dut_cable().requests()));
    return 0;
}

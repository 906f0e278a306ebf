// khjtagserver: the JTAG server. Reads its configuration file, listens on its Unix
// socket (mode 0600) and optional loopback TCP port, and serves until SIGTERM or
// SIGINT.
//
//   khjtagserver --config FILE [--socket PATH] [--tcp-port PORT]
//   khjtagserver --version
#include "jtag_server.h"
#include "khbench_version.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set only after start() succeeds and cleared once run() returns.
khjtag::JTAG_SERVER* g_server = nullptr; // for the signal handler

// The handler only asks the server to stop; main continues when run() returns.
void on_signal(int) {
    if (g_server) {
        g_server->stop();
    }
}

// Usage errors exit with 4, while config and start failures exit with 1.
int usage(const char* text) {
    std::fprintf(stderr, "%s\nusage: khjtagserver --config FILE [--socket PATH] [--tcp-port PORT]\n", text);
    return 4;
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path;
    std::string socket_path;
    std::string tcp_port;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: khjtagserver --config FILE [--socket PATH] [--tcp-port PORT]\n"
                        "Serves the JTAG cables of FILE to JTAG client programs.\n"
                        "--version prints the version.\n");
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s\n", khbench_version_line("khjtagserver").c_str());
            return 0;
        }
        // Every option but --help and --version takes a value. Those two are checked first, so
        // they work as the last argument, while an unknown last option is reported as a missing
        // value.
        if (i + 1 >= argc) {
            return usage(("missing value after " + arg).c_str());
        }
        if (arg == "--config") {
            config_path = argv[++i];
        } else if (arg == "--socket") {
            socket_path = argv[++i];
        } else if (arg == "--tcp-port") {
            tcp_port = argv[++i];
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (config_path.empty()) {
        return usage("--config is required");
    }
    khjtag::SERVER_CONFIG config;
    std::string error;
    if (!khjtag::read_server_config(config_path, config, error)) {
        std::fprintf(stderr, "khjtagserver: %s\n", error.c_str());
        return 1;
    }
    // Command-line values override those read from the config file.
    if (!socket_path.empty()) {
        config.socket_path = socket_path;
    }
    if (!tcp_port.empty()) {
        khjtag::SERVER_CONFIG port_only;
        // The port goes through the config parser, so it gets the same checks. Example: --tcp-port
        // 5555 parses "tcp_port = 5555", and errors name "--tcp-port" as the source.
        if (!khjtag::parse_server_config("tcp_port = " + tcp_port, "--tcp-port", port_only, error)) {
            return usage(error.c_str());
        }
        config.tcp_port = port_only.tcp_port;
    }
    khjtag::JTAG_SERVER server(std::move(config));
    if (!server.start(error)) {
        std::fprintf(stderr, "khjtagserver: %s\n", error.c_str());
        return 1;
    }
    g_server = &server;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Ignoring SIGPIPE turns a write to a closed client socket into an EPIPE error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN); // a recording beyond the file size limit fails, not the server
    server.run();
    // Cleared before the server is destroyed at the end of main.
    g_server = nullptr;
    return 0;
}

// khbench entry point: builds the subcommands from the registry, runs the one
// chosen, and turns internal-error reports into exit status 3.
#include "command.h"

#include "khbench_version.h"
#include "khlab.h"
#include "gen/gen.h"
#include "msg/msg.h"

#include <cstdio>
#include <iostream>

std::vector<COMMAND_DEFINITION>& command_registry() {
    static std::vector<COMMAND_DEFINITION> registry;
    return registry;
}

void cli_error(const std::string& message) {
    std::fprintf(stderr, "khbench: %s\n", gen_escape_control_characters(message).c_str());
}

std::string internal_error_text(const PLATFORM_INTERNAL_ERROR& error) {
    return k_internal_error_prefix + error.condition() + " (component " + error.component() + ", " +
           error.file() + ":" + std::to_string(error.line()) + ")";
}

namespace {

const char* k_description =
    "khbench runs FPGA configuration tests on the Kestrel Hub bench: it plans test lists,\n"
    "generates the programming files they need, runs them over JTAG and decodes JTAG traces.\n"
    "\n"
    "A test list holds one test command per line; blank lines and lines starting with '#'\n"
    "are skipped. A test command names the DUT, scheme, VCCPGM, memory and clock, each\n"
    "written as a blank, '@' and the long name of a bench database row:\n"
    "\n"
    "  CMD t1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n"
    "\n"
    "Run 'khbench list' style subcommands with --help for their own options.";

} // namespace

int main(int argc, char** argv) {
    CLI::App app{k_description, "khbench"};
    app.require_subcommand(1);
    app.set_version_flag("--version", khbench_version_line("khbench"), "print the version and exit");
    app.footer(
        "Exit status: 0 success, 1 failure, 2 interrupted, 3 internal error, 4 usage error or invalid\n"
        "input file, 5 nothing to run, 6 the bench could not be used (busy, unreachable, down), so\n"
        "tests were not run.");
    khlab::install_interrupt_handlers();
    int exit_code = KHBENCH_EXIT_OK;
    for (auto& command : command_registry()) {
        command.add(app, exit_code);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) { // --help, --help-all, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return KHBENCH_EXIT_USAGE;
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", internal_error_text(e).c_str());
        return KHBENCH_EXIT_INTERNAL;
    }
    std::fflush(stdout);
    return exit_code;
}

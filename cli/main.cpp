// khbench entry point: builds the subcommands from the registry, runs the one
// chosen, and turns internal-error reports into exit status 3. A command line
// with a name the parser does not know (a subcommand, an option) is answered
// with the nearest known name, or the commands that take that option.
#include "command.h"

#include "gen/gen.h"
#include "khbench_version.h"
#include "khlab.h"

#include "cfg/site_settings.h"
#include "msg/msg.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

std::vector<COMMAND_DEFINITION>& command_registry() {
    static std::vector<COMMAND_DEFINITION> registry;
    return registry;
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

// Thrown once the command line is read when the site settings are wrong: nothing starts.
struct SETTINGS_REFUSED {};

// Settings that are wrong stop every command but 'doctor' (which shows them) before it
// starts anything: a misspelt key must not turn a site's bench into the simulated one.
void check_settings(const CLI::App& app) {
    if (app.got_subcommand("doctor")) {
        return;
    }
    const std::vector<std::string> problems = site_settings_problems();
    if (problems.empty()) {
        return;
    }
    for (const std::string& problem : problems) {
        print_error(problem);
    }
    print_error("the site settings are wrong: nothing was started ('khbench doctor' checks them)");
    throw SETTINGS_REFUSED{};
}

// The command line as far as `app`: "khbench", "khbench lab".
std::string command_path(const CLI::App* app) {
    return app->get_parent() ? command_path(app->get_parent()) + " " + app->get_name() : "khbench";
}

// Every name of the options of `app` as written on a command line ("--json", "-k").
std::vector<std::string> option_names(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app->get_options()) {
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
    }
    return names;
}

// The commands below `app` (subcommands of subcommands as "lab start") that take `option`.
std::vector<std::string> commands_taking(const CLI::App* app, const std::string& option) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        const std::vector<std::string> names = option_names(sub);
        if (std::find(names.begin(), names.end(), option) != names.end()) {
            commands.push_back(command_path(sub).substr(std::string("khbench ").size()));
        }
        for (const std::string& deeper : commands_taking(sub, option)) {
            commands.push_back(deeper);
        }
    }
    return commands;
}

// For a command line with an unknown subcommand or option: says which, and the nearest
// known one (or, for an option, the commands that take it). False when the command line
// left nothing unknown behind, so the parser's own message is the one to show.
bool explain_unknown_name(const CLI::App& app) {
    const CLI::App* level = &app;
    while (level) {
        const std::vector<std::string> left = level->remaining(false);
        if (!left.empty()) {
            break;
        }
        const std::vector<CLI::App*> chosen = level->get_subcommands();
        level = chosen.empty() ? nullptr : chosen.back();
    }
    if (!level) {
        return false;
    }
    const std::string given = level->remaining(false).front();
    const std::string where = command_path(level);
    const auto all = [](const CLI::App*) { return true; };
    if (given.size() > 1 && given[0] == '-') {
        const std::string option = given.substr(0, given.find('='));
        const std::string nearest = gen_nearest_name(option, option_names(level));
        if (!nearest.empty()) {
            print_error("'" + where + "' has no option " + option + "; did you mean " + nearest + "?");
            return true;
        }
        std::vector<std::string> commands = commands_taking(&app, option);
        std::sort(commands.begin(), commands.end());
        std::string takers;
        for (const std::string& command : commands) {
            takers += (takers.empty() ? "" : ", ") + command;
        }
        print_error(
            "'" + where + "' has no option " + option +
            (takers.empty()
                 ? ""
                 : " (" + takers + (takers.find(',') == std::string::npos ? " takes" : " take") + " it)") +
            "; '" + where + " --help' lists its options");
        return true;
    }
    if (level->get_subcommands(all).empty() || !level->get_subcommands().empty()) {
        return false; // a value too many, not a name
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : level->get_subcommands(all)) {
        names.push_back(sub->get_name());
    }
    const std::string nearest = gen_nearest_name(given, names);
    print_error(
        "'" + given + "' is not a subcommand of '" + where + "'" +
        (nearest.empty() ? "; '" + where + " --help' lists them" : "; did you mean '" + nearest + "'?"));
    return true;
}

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
    app.parse_complete_callback([&app] { check_settings(app); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) { // --help, --help-all, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (!explain_unknown_name(app)) {
            app.exit(e);
        }
        return KHBENCH_EXIT_USAGE;
    } catch (const SETTINGS_REFUSED&) {
        return KHBENCH_EXIT_USAGE;
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", internal_error_text(e).c_str());
        return KHBENCH_EXIT_INTERNAL;
    }
    std::fflush(stdout);
    return exit_code;
}

// Bench subcommands that look at or prepare the hardware: slots (survey of the
// four slots), hw (cables of the JTAG server and the choice of two), setup-jtag
// (switch slots into the DUT chain), usermode (read a DUT's user-mode checker) and
// bench status (who holds the bench lease, and with --log the server's log of leases).
#include "bench_command.h"

#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

namespace {

// Opens the whole bench through open_bench, which also yields the manager. Any status other than
// KHBENCH_EXIT_OK from opening becomes the command's exit code unchanged, so a busy or unreachable
// bench never reaches the slot read.
int run_slots(BENCH_OPTIONS options) {
    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = exit_status(open_bench(options, session, manager));
    if (opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    std::string texts[4];
    // read_kestrel_hardware takes a std::string**, so the array is passed through a pointer
    // variable whose address can be taken. The four texts are then read back from texts itself.
    std::string* slot_texts = texts;
    if (!manager->read_kestrel_hardware(&slot_texts, 0, nullptr, false)) {
        print_error("the slots could not be read");
        return KHBENCH_EXIT_FAILED;
    }
    for (int slot = 0; slot < 4; ++slot) {
        const std::string& text = texts[slot];
        // A slot text may or may not end in a newline. One is added only when it is missing, so
        // every slot takes exactly one line: "No card attached" gets "\n", and a text already
        // ending in "\n" gets "".
        const bool ends_line = !text.empty() && text.back() == '\n';
        std::printf("slot %d: %s%s", slot, text.c_str(), ends_line ? "" : "\n");
    }
    return KHBENCH_EXIT_OK;
}

// Opens only the lab, not the bench, so no manager comes from the session. The server must answer
// with its cable list before recording starts. With select, a local manager does the choosing;
// otherwise the list from reach_server is printed.
int run_hw(BENCH_OPTIONS options, bool select) {
    BENCH_SESSION session;
    if (const int opened = exit_status(open_lab(options, session)); opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    std::vector<TPC_HARDWARE> cables;
    if (!reach_server(cables)) {
        return KHBENCH_EXIT_FAILED;
    }
    if (const int recording = exit_status(session.start_recording(options)); recording != KHBENCH_EXIT_OK) {
        return recording;
    }
    if (select) {
        PGMD_KH_MANAGER manager;
        std::string why;
        // The hub cable (false) is chosen before the DUT cable (true). The || stops at the first
        // failure, so only that failure's reason in `why` is printed.
        if (!select_cable(manager, options, false, why) || !select_cable(manager, options, true, why)) {
            print_error(why);
            return KHBENCH_EXIT_FAILED;
        }
        std::printf("hub cable: %s\nDUT cable: %s\n", manager.get_hardware_type(false).c_str(),
                    manager.get_hardware_type(true).c_str());
        // The distinctness check comes after both choices are printed, so the user sees which two
        // names or ids resolved to one cable.
        if (!manager.check_tpc_hardware()) {
            print_error("the hub cable and the DUT cable must be two different cables");
            return KHBENCH_EXIT_FAILED;
        }
        return KHBENCH_EXIT_OK;
    }
    // The columns are the ID left-aligned in 6 characters, the name in 20, then the port, matching
    // the row format below.
    std::printf("%-6s %-20s %s\n", "ID", "NAME", "PORT");
    for (const TPC_HARDWARE& cable : cables) {
        std::printf("%-6u %-20s %s\n", cable.persistent_id, cable.hardware_name, cable.port_name);
    }
    return KHBENCH_EXIT_OK;
}

// ORDER is checked before the bench opens, so a bad argument exits with KHBENCH_EXIT_USAGE without
// touching hardware. chain[i] is slot i's chain position, with 0 meaning the slot is left out.
int run_setup_jtag(BENCH_OPTIONS options, const std::string& order) {
    BYTE chain[4] = {};
    bool valid = order.size() == 4;
    int used = 0;
    // The loop ends at the first character outside '0'..'4'. `used` counts the slots that take
    // part in the chain.
    for (size_t i = 0; valid && i < 4; ++i) {
        valid = order[i] >= '0' && order[i] <= '4';
        chain[i] = static_cast<BYTE>(order[i] - '0');
        used += chain[i] != 0;
    }
    // Each position from 1 to used must be held by exactly one slot, so positions run from 1
    // without gaps or repeats. "1200": used=2, slot 0 holds 1 and slot 1 holds 2, so it is valid.
    // "1300": nobody holds 2, so it is rejected. "1100": position 1 has two holders, so it is
    // rejected.
    for (int position = 1; valid && position <= used; ++position) {
        int holders = 0;
        for (BYTE entry : chain) {
            holders += entry == position;
        }
        valid = holders == 1;
    }
    // used == 0 catches "0000", which passes the position loop because that loop runs no
    // iteration.
    if (!valid || used == 0) {
        print_error("ORDER must be four digits 0-4, one per slot, numbering the chain positions 1..N once "
                    "each (0 = not in the chain), e.g. 1200");
        return KHBENCH_EXIT_USAGE;
    }
    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = exit_status(open_bench(options, session, manager));
    if (opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    if (!manager->setup_jtag(chain)) {
        std::printf("JTAG chain set-up failed\n");
        return KHBENCH_EXIT_FAILED;
    }
    std::printf("JTAG chain set up: order %s\n", order.c_str());
    return KHBENCH_EXIT_OK;
}

int run_usermode(BENCH_OPTIONS options, unsigned slot, const std::string& selector_text) {
    static const std::map<std::string, DWORD> k_selectors = {
        {"const", 0}, {"osc", 1}, {"jtag", 2}, {"ru", 3}};
    DWORD selector = 0;
    // A known name maps to 0-3. Otherwise the text must be one or two decimal digits, so stoul
    // never sees a sign, a space or a huge value. "07" gives 7, while "16" fails the <= 15 check
    // and "-1" fails the digit check.
    if (const auto named = k_selectors.find(selector_text); named != k_selectors.end()) {
        selector = named->second;
    } else if (selector_text.size() <= 2 &&
               selector_text.find_first_not_of("0123456789") == std::string::npos && !selector_text.empty() &&
               std::stoul(selector_text) <= 15) {
        selector = static_cast<DWORD>(std::stoul(selector_text));
    } else {
        print_error("SELECTOR must be const, osc, jtag, ru or a number 0-15");
        return KHBENCH_EXIT_USAGE;
    }
    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = exit_status(open_bench(options, session, manager));
    if (opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    // The DUT's answer is printed as is, without an added newline. An empty answer counts as a
    // hardware failure.
    const std::string line = manager->usermode_test(slot, selector);
    std::fputs(line.c_str(), stdout);
    return line.empty() ? KHBENCH_EXIT_FAILED : KHBENCH_EXIT_OK;
}

// "2024-05-01 14:03:11": a time of the lease log in local time.
std::string log_time(int64_t seconds) {
    // Converts the log's seconds to time_t and formats them in local time. The 32-byte buffer
    // holds the 19-character result.
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Prints the server's log of leases, oldest first. KHBENCH_EXIT_OK or KHBENCH_EXIT_BENCH.
int print_lease_log() {
    uint32_t count = 0;
    // The first call passes no buffer and only learns how many entries there are. On
    // TPC_BUFFER_TOO_SMALL, the vector is sized to that count and the call is repeated. Any other
    // error ends the command with KHBENCH_EXIT_BENCH.
    TPC_ERROR result = tpc_get_lease_log(nullptr, &count, 5000);
    std::vector<TPC_LEASE_LOG_ENTRY> entries(count);
    if (result == TPC_BUFFER_TOO_SMALL) {
        result = tpc_get_lease_log(entries.data(), &count, 5000);
        // The second call reports the count it filled, and the vector is trimmed to that. On
        // failure the vector is emptied so nothing stale is printed.
        entries.resize(result == TPC_OK ? count : 0);
    }
    if (result != TPC_OK) {
        print_error("the lease log cannot be read: " + jtag_error_text(result));
        return KHBENCH_EXIT_BENCH;
    }
    if (entries.empty()) {
        std::printf("no lease since the JTAG server started\n");
        return KHBENCH_EXIT_OK;
    }
    // `ended` indexes this table for values 0-2. Any larger value prints "?" and never reads past
    // the three names.
    static const char* const k_ended[] = {"held", "released", "closed"};
    std::printf("%-19s  %-19s  %-8s  %s\n", "START", "END", "ENDED", "HOLDER, COMMAND");
    for (const TPC_LEASE_LOG_ENTRY& entry : entries) {
        // The label is shown only when its first character is not zero, as `, label "..."` after
        // the command.
        const std::string label = entry.label[0] ? std::string(", label \"") + entry.label + "\"" : "";
        std::printf("%-19s  %-19s  %-8s  %s, %s%s\n", log_time(entry.start).c_str(),
                    entry.end ? log_time(entry.end).c_str() : "-",
                    entry.ended <= 2 ? k_ended[entry.ended] : "?", entry.holder, entry.command,
                    label.c_str());
    }
    return KHBENCH_EXIT_OK;
}

// The lease of the bench --bench or default_bench names, or of the kept lab; never a private
// lab's (nobody else uses it). With `log`, the server's log of leases after it.
int run_bench_status(const BENCH_OPTIONS& options, bool log) {
    // select_bench only chooses a bench; it opens nothing. For a simulated choice, the running
    // lab's settings are applied so that the following lease query reaches that lab's server.
    // Without a running lab there is nothing to ask.
    BENCH_CHOICE choice;
    if (const int selected = exit_status(select_bench(options, choice)); selected != KHBENCH_EXIT_OK) {
        return selected;
    }
    if (choice.simulated) {
        khlab::lab kept;
        if (!khlab::read_running(kept)) {
            print_error("no bench to look at: the site settings configure no bench and no simulated lab is "
                        "running ('khbench lab start')");
            return KHBENCH_EXIT_BENCH;
        }
        khlab::apply_settings(kept);
    }
    // Zero-initialized so that held and waiting read as false and 0 if the server fills nothing.
    TPC_LEASE_STATUS status{};
    const TPC_ERROR result = tpc_get_lease_status(&status, 5000);
    if (result != TPC_OK) {
        print_error("the bench cannot be reached: " + std::string(tpc_get_error_info()) + " (JTAG error " +
                    std::to_string(result) + ")");
        return KHBENCH_EXIT_BENCH;
    }
    if (status.held) {
        std::printf("bench held by %s\n", status.holder);
    } else {
        std::printf("bench free\n");
    }
    // The waiting count is printed only when someone waits; a free bench with no queue prints a
    // single line.
    if (status.waiting > 0) {
        std::printf("%u waiting\n", status.waiting);
    }
    // The log is asked for only after the status succeeded, and its exit code then becomes the
    // command's.
    return log ? print_lease_log() : KHBENCH_EXIT_OK;
}

// Each registrar's lambda adds one subcommand. Options live in shared_ptrs captured by the
// callback, because the callback runs after the lambda has returned. exit_code is captured by
// reference so the callback can set the program's status.
const COMMAND_REGISTRAR k_bench([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("bench", "Show who holds the bench");
    // A bare "bench" is a usage error; "status" is its only subcommand.
    cmd->require_subcommand(1);
    auto options = std::make_shared<BENCH_OPTIONS>();
    auto* status = cmd->add_subcommand("status", "Show who holds the bench and how many wait for it");
    status
        ->add_option("--bench", options->bench,
                     "the site settings' [bench NAME] to ask (default: default_bench)")
        ->type_name("NAME");
    auto log = std::make_shared<bool>(false);
    status->add_flag("--log", *log, "also print the JTAG server's log of the last 100 leases");
    status->callback([&exit_code, options, log] { exit_code = run_bench_status(*options, *log); });
    cmd->footer("Every command that uses the bench (run, generate, configure, slots, setup-jtag, usermode,\n"
                "remote-update) holds all of it, both cables and its power, from start to end; the\n"
                "others wait. 'bench status' asks the JTAG server of the bench --bench names (default:\n"
                "default_bench), else the site's jtag_server, else the lab 'khbench lab start' keeps\n"
                "(when the settings configure no bench), and prints 'bench free' or\n"
                "'bench held by USER@HOST (pid N, COMMAND, since HH:MM:SS)', then 'N waiting' when\n"
                "others wait. The server names the holder from what it knows: the user and process\n"
                "that connected to its socket (the TCP address when over TCP); COMMAND and a\n"
                "'label \"...\"' after it are the holder's own words. A new holder waits until no\n"
                "other program holds a lock on a cable or records one, and is shown the program it\n"
                "waits for ('... (pid N, openocd, holding the device lock of KH-Hub)').\n"
                "\n"
                "--log adds the server's log of the last 100 leases, oldest first: start, end, how it\n"
                "ended (released; closed: the holder ended or was killed, its connection closed;\n"
                "held: still held), holder and command:\n"
                "  2024-05-01 14:03:11  2024-05-01 14:09:52  released  ann@lab-7 (pid 4242), khbench run\n"
                "\n"
                "Exit status: 0 shown, 4 an unknown bench or one without a JTAG server, 6 no bench to\n"
                "ask or it cannot be reached.\n"
                "\n"
                "Example: khbench bench status");
});

// slots takes every bench option, --wait and the cable and record options included.
const COMMAND_REGISTRAR k_slots([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("slots", "Survey the four bench slots");
    auto options = std::make_shared<BENCH_OPTIONS>();
    add_bench_options(cmd, *options);
    cmd->footer(
        std::string("Powers the slots, reads what each holds and prints one line per slot: a DUT's\n"
                    "part number, a flash card with its memories, \"No card attached\" or an\n"
                    "\"Invalid/unsupported ...\" text.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 surveyed, 1 the bench could not be read, 6 the bench is busy or cannot be\n"
        "reached.\n\nExample: khbench slots");
    cmd->callback([&exit_code, options] { exit_code = run_slots(*options); });
});

const COMMAND_REGISTRAR k_hw([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("hw", "List the JTAG server's cables or check a choice of two");
    auto options = std::make_shared<BENCH_OPTIONS>();
    auto select = std::make_shared<bool>(false);
    // hw offers the cable and record options but not --wait.
    add_bench_options(cmd, *options, BENCH_HUB_CABLE | BENCH_DUT_CABLE | BENCH_RECORD);
    cmd->add_flag("--select", *select, "select --hub-cable and --dut-cable and check they differ");
    cmd->footer(
        std::string("Without --select lists every cable (id, name, port). With --select finds the two\n"
                    "cables by name or id and checks that two distinct cables are chosen.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 done, 1 the server cannot be reached, a cable was not found or both choices are\n"
        "one cable, 4 an unknown bench.\n\n"
        "Example: khbench hw --select --hub-cable 101 --dut-cable KH-DUT");
    cmd->callback([&exit_code, options, select] { exit_code = run_hw(*options, *select); });
});

const COMMAND_REGISTRAR k_setup_jtag([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("setup-jtag", "Switch slots into the DUT chain in a given order");
    auto options = std::make_shared<BENCH_OPTIONS>();
    auto order = std::make_shared<std::string>();
    // CLI11 only requires ORDER to be present; its digits are checked in run_setup_jtag.
    cmd->add_option("ORDER", *order, "four digits, one per slot 0..3: chain position 1-4, 0 = left out")
        ->required();
    add_bench_options(cmd, *options);
    cmd->footer(
        std::string("Loads the kestrel image, switches the slots into the DUT chain and checks each\n"
                    "DUT's JTAG ID. ORDER 2100 puts slot 1 first and slot 0 second.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 chain set up, 1 set-up failed, 4 bad ORDER, 6 the bench is busy or cannot\n"
        "be reached.\n\n"
        "Example: khbench setup-jtag 1230");
    cmd->callback([&exit_code, options, order] { exit_code = run_setup_jtag(*options, *order); });
});

const COMMAND_REGISTRAR k_usermode([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("usermode", "Read the user-mode checker of a configured DUT");
    auto options = std::make_shared<BENCH_OPTIONS>();
    auto slot = std::make_shared<unsigned>(0);
    auto selector = std::make_shared<std::string>();
    // CLI::Range rejects a slot outside 0-3 while parsing, whereas the selector text is checked
    // later in run_usermode.
    cmd->add_option("SLOT", *slot, "slot 0-3")->required()->check(CLI::Range(0u, 3u));
    cmd->add_option("SELECTOR", *selector, "const, osc, jtag, ru or a number 0-15")->required();
    add_bench_options(cmd, *options);
    cmd->footer(
        std::string("Prints the line the DUT's test design answers for the selector.\n\n") + bench_help(cmd) +
        "\n\nExit status: 0 read, 1 hardware failure, 4 bad arguments, 6 the bench is busy or cannot\n"
        "be reached.\n\n"
        "Example: khbench usermode 0 const");
    cmd->callback(
        [&exit_code, options, slot, selector] { exit_code = run_usermode(*options, *slot, *selector); });
});

} // namespace

// khbench list [DUT]: the DUTs the bench supports, or for one DUT the schemes,
// VCCPGM rails, memories and clocks it supports and in which kind of test.
//
// The listings follow the bench library's (the manager's show_supported_dut and
// show_detail_supported_dut: row number, long name, the kind of test), with each
// row's short name beside its long name, so that every form a command accepts for
// a row (long name, short name, row number) can be read off one screen. The
// categories of a section are taken in the library's order: a row that two
// categories hold carries the suffix of the first.
#include "command.h"

#include "pgmd_kh_generator.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using DUT_INFO = PGMD_KH_DUT_INFO;

// One category of a section: the rows of its mask take its suffix.
struct CATEGORY {
    DWORD (*mask)(const DUT_INFO& info); // the category's rows of a DUT
    const char* suffix;                  // "" = none
};

struct SECTION {
    const char* title;                // heading, as the library prints it
    DWORD table;                      // database type of the rows
    std::vector<CATEGORY> categories; // in the order the library collects them
};

const SECTION k_sections[] = {
    {"Supported Scheme (s):",
     PGMD_KH_SCHEME_INDEX,
     {{[](const DUT_INFO& d) { return d.passive_scheme | d.active_scheme; }, ""}}},
    {"Supported VCCPGM (g):",
     PGMD_KH_VCCPGM_INDEX,
     {{[](const DUT_INFO& d) { return d.passive_vccpgm & d.active_vccpgm; }, "passive scheme & active"},
      {[](const DUT_INFO& d) { return d.passive_vccpgm & ~d.active_vccpgm; }, "passive scheme"},
      {[](const DUT_INFO& d) { return d.active_vccpgm & ~d.passive_vccpgm; }, "active scheme"}}},
    {"Supported Memory (m):",
     PGMD_KH_FLASH_INDEX,
     {{[](const DUT_INFO& d) { return d.passive_memory; }, "passive scheme"},
      {[](const DUT_INFO& d) { return d.active_memory; }, "active scheme"}}},
    {"Supported Freq (q):",
     PGMD_KH_FREQ_INDEX,
     {{[](const DUT_INFO& d) { return d.active_freq; }, "active scheme"},
      {[](const DUT_INFO& d) { return d.passive_freq; }, "passive scheme"}}},
};

const char* const k_names_help =
    "A row is named by its long name (test lists write it so), its [short name] or its row\n"
    "number: configure takes any of the three, in any case.\n";

// "    N) LONG [short]" and " (suffix)" when there is one.
std::string row_text(const char* indent, DWORD table, DWORD row, const std::string& suffix) {
    const PGMD_KH_LIST_ITEM& item = PGMD_KH_DATABASE[table].list[row];
    return indent + std::to_string(row) + ") " + item.name + " [" + item.short_name + "]" +
           (suffix.empty() ? "" : " (" + suffix + ")") + "\n";
}

std::string dut_list() {
    std::string out = "\nSupported DUT list:\n";
    for (DWORD d = 0; d < PGMD_KH_DUT_COUNT; ++d) {
        out += row_text("  ", PGMD_KH_DUT_INDEX, d, "");
    }
    return out + "\n" + k_names_help;
}

std::string dut_detail(DWORD dut) {
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    std::string out = "\nSelected DUT is " + info.name + " [" + PGMD_KH_DUT_LIST[dut].short_name + "]\n";
    for (const SECTION& section : k_sections) {
        out += std::string("  ") + section.title + "\n";
        for (DWORD row = 0; row < PGMD_KH_DATABASE[section.table].count; ++row) {
            for (const CATEGORY& category : section.categories) {
                if ((category.mask(info) & PGMD_KH_DATABASE[section.table].list[row].value) != 0) {
                    out += row_text("    ", section.table, row, category.suffix);
                    break;
                }
            }
        }
        out += "\n";
    }
    return out + k_names_help;
}

std::string dut_names() {
    std::string names;
    for (DWORD d = 0; d < PGMD_KH_DUT_COUNT; ++d) {
        names += (d ? ", " : "") + PGMD_KH_DUT_LIST[d].name + " (" + PGMD_KH_DUT_LIST[d].short_name + ", " +
                 std::to_string(d) + ")";
    }
    return names;
}

int run_list(const std::string& dut) {
    std::string out;
    if (dut.empty()) {
        out = dut_list();
    } else {
        PGMD_KH_GENERATOR tables;
        DWORD index = 0;
        if (!tables.get_database_index(PGMD_KH_DUT_INDEX, dut, index)) {
            print_error("unknown DUT \"" + dut + "\"; known DUTs: " + dut_names());
            return KHBENCH_EXIT_USAGE;
        }
        out = dut_detail(index);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return KHBENCH_EXIT_OK;
}

const COMMAND_REGISTRAR k_list([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("list", "List the supported DUTs, or what one DUT supports");
    auto dut = std::make_shared<std::string>();
    cmd->add_option("DUT", *dut, "DUT part number, short code or row number");
    cmd->footer("Without DUT: the DUTs the bench supports. With DUT: its schemes, VCCPGM rails, memories\n"
                "and clocks, each marked with the kind of test (passive, active) that uses it. Every row\n"
                "shows its number, its long name and its [short name]: a test list writes the long\n"
                "name; configure takes any of the three.\n"
                "\n"
                "Examples: khbench list\n"
                "          khbench list vv5gxb7");
    cmd->callback([&exit_code, dut] { exit_code = run_list(*dut); });
});

} // namespace

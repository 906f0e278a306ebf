// khbench list [DUT]: the DUTs the bench supports, or for one DUT the schemes,
// VCCPGM rails, memories and clocks it supports and in which kind of test.
#include "command.h"

#include "pgmd_kh_manager.h"

#include <cstdio>
#include <memory>

namespace {

std::string dut_names() {
    std::string names;
    for (DWORD d = 0; d < PGMD_KH_DUT_COUNT; ++d) {
        names += (d ? ", " : "") + PGMD_KH_DUT_LIST[d].name + " (" + PGMD_KH_DUT_LIST[d].short_name + ", " +
                 std::to_string(d) + ")";
    }
    return names;
}

int run_list(const std::string& dut) {
    PGMD_KH_MANAGER manager;
    if (dut.empty()) {
        manager.show_supported_dut();
        return KHBENCH_EXIT_OK;
    }
    DWORD index = 0;
    if (!manager.get_database_index(PGMD_KH_DUT_INDEX, dut, index)) {
        cli_error("unknown DUT \"" + dut + "\"; known DUTs: " + dut_names());
        return KHBENCH_EXIT_USAGE;
    }
    manager.show_detail_supported_dut(index);
    return KHBENCH_EXIT_OK;
}

const COMMAND_REGISTRAR k_list([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("list", "List the supported DUTs, or what one DUT supports");
    auto dut = std::make_shared<std::string>();
    cmd->add_option("DUT", *dut, "DUT part number, short code or row number");
    cmd->footer("Without DUT: the DUTs the bench supports. With DUT: its schemes, VCCPGM rails, memories\n"
                "and clocks, each marked with the kind of test (passive, active) that uses it.\n"
                "\n"
                "Examples: khbench list\n"
                "          khbench list vv5gxb7");
    cmd->callback([&exit_code, dut] { exit_code = run_list(*dut); });
});

} // namespace

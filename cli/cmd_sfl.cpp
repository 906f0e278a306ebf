// khbench sfl-check and sfl-gen: the SFL image checker. sfl-check scans the
// programmer's part list, prints and mails the report of missing images and
// generates the missing new-flow images; sfl-gen builds the SFL project of one
// part by hand. Both check the device data and the part list first, so that a
// broken installation is reported as such rather than as a missing image.
#include "command.h"

#include "pgmd_sfl_images_checker.h"

#include "dev/dev.h"
#include "dev/pgm_common.h"
#include "gen/gen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

const char* k_settings_help =
    "Site settings (site.ini or KHBENCH_<KEY> environment variables):\n"
    "  data_dir            installation data folder holding pgm_db/ (part list, templates, device data)\n"
    "  pgm_common_dir      programmer common folder; images are looked up in its helper_sofs/\n"
    "  sfl_network_dir     absolute folder where SFL projects are built (default /srv/khbench/sfl/)\n"
    "  part_number_prefix  prefix of the maker's old-flow part numbers (default KM)\n"
    "  mail_command        sendmail-style command fed the mail; empty writes into mail_outbox_dir\n"
    "  mail_to_*           recipients of the notification mail\n";

bool device_data_usable() {
    std::string error;
    if (DMGR_UTILITY::check_device_data(error)) {
        return true;
    }
    cli_error("the device data cannot be used: " + error);
    return false;
}

int run_sfl_check() {
    if (!device_data_usable()) {
        return KHBENCH_EXIT_USAGE;
    }
    const std::string part_list = gen_get_unshipped_data_fullpath() + "/pgm_db/pgm_parts.txt";
    std::ifstream probe(part_list);
    if (!probe) {
        cli_error("cannot read the part list " + part_list + ": " + std::strerror(errno));
        return KHBENCH_EXIT_USAGE;
    }
    probe.close();
    PGMD_SFL_IMAGES_CHECKER checker;
    const bool missing = checker.check_sfl_images();
    std::fflush(stdout);
    if (missing) {
        cli_error("SFL images are missing; notification mail " + PGM_COMMON::last_mail_status());
    }
    const DWORD unreadable = checker.unreadable_record_count();
    if (unreadable == 1) {
        cli_error("1 unreadable part-list record skipped; its part was not checked");
    } else if (unreadable > 1) {
        cli_error(std::to_string(unreadable) +
                  " unreadable part-list records skipped; their parts were not checked");
    }
    return missing || unreadable > 0 ? KHBENCH_EXIT_FAILED : KHBENCH_EXIT_OK;
}

int run_sfl_gen(const std::string& part) {
    if (!device_data_usable()) {
        return KHBENCH_EXIT_USAGE;
    }
    PGMD_SFL_IMAGES_CHECKER checker;
    if (checker.generate_sfl_image(part, false, nullptr, nullptr, nullptr)) {
        return KHBENCH_EXIT_OK;
    }
    std::fflush(stdout);
    if (DEV_PART_MANAGER().get_part_enum_by_string(part) == DEV_PART_INVALID) {
        cli_error("unknown part '" + part + "': the device data " + dev_get_device_data_path() +
                  " does not list it");
        return KHBENCH_EXIT_USAGE;
    }
    return KHBENCH_EXIT_FAILED;
}

const COMMAND_REGISTRAR k_sfl_check([](CLI::App& app, int& exit_code) {
    auto* cmd =
        app.add_subcommand("sfl-check", "Check the programmer's SFL images and generate missing ones");
    cmd->footer(
        std::string("Reads <data_dir>/pgm_db/pgm_parts.txt, looks for each checked part's SFL image in\n"
                    "<pgm_common_dir>/helper_sofs/, prints the missing images of the old and the new\n"
                    "naming scheme, generates the missing new-flow images in sfl_network_dir, and mails\n"
                    "the report when something is missing. A record that cannot be read (a field that\n"
                    "should be a number, or an IDCODE that is not 0x and hex digits) is named on standard\n"
                    "error as FILE:LINE and skipped; the other records are still checked.\n"
                    "Exit status: 0 nothing missing, 1 something missing or a record skipped, 4 unreadable\n"
                    "part list or device data.\n\n") +
        k_settings_help);
    cmd->callback([&exit_code] { exit_code = run_sfl_check(); });
});

const COMMAND_REGISTRAR k_sfl_gen([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("sfl-gen", "Generate the SFL image of one part");
    auto part = std::make_shared<std::string>();
    cmd->add_option("PART", *part, "part name as the device data lists it (e.g. VV5GXB7N2F40C2)")->required();
    cmd->footer(
        std::string("Builds the SFL project of the part in sfl_network_dir (an earlier project of the\n"
                    "same name is replaced) and compiles it with the design suite.\n"
                    "Exit status: 0 image produced, 1 generation failed, 4 unknown part or unusable\n"
                    "device data.\n\n"
                    "Example: khbench sfl-gen VV5GXB7N2F40C2\n\n") +
        k_settings_help);
    cmd->callback([&exit_code, part] { exit_code = run_sfl_gen(*part); });
});

} // namespace

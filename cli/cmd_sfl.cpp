// khbench sfl-check and sfl-gen: the SFL image checker. sfl-check scans the
// programmer's part list, prints and mails the report of missing images and
// generates the missing new-flow images; sfl-gen builds the SFL project of one
// part by hand. Both check the device data and the part list first, so that a
// broken installation is reported as such rather than as a missing image.
//
// Generation runs the project's perl driver, which runs the design suite's
// orvant_sh: both commands find the suite as the bench commands do (khbench's
// own simulated suite first on PATH) and stop with one error naming what cannot
// be found. sfl-check --dry-run only reports (no generation, no mail);
// --no-mail keeps the mail back and --outbox DIR writes it into DIR.
#include "command.h"
#include "khlab.h"

#include "pgmd_sfl_images_checker.h"

#include "cfg/site_settings.h"

#include "dev/dev.h"
#include "dev/pgm_common.h"
#include "gen/gen.h"

#include "line_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    "  mail_outbox_dir     folder of the mail files when mail_command is empty\n"
    "  mail_to_*           recipients of the notification mail\n"
    "The design suite's tools are khbench's own simulated suite, else those on PATH; perl is\n"
    "taken from PATH.\n";

struct SFL_CHECK_ARGUMENTS {
    bool dry_run = false; // report only: no generation, no mail
    bool no_mail = false; // no mail
    std::string outbox;   // write the mail into this folder ("" = as the settings say)
};

// Generation needs perl and the design suite's shell: found as the bench commands find the
// suite, or named once. False (printed) when one is missing.
bool generation_tools_found() {
    khlab::put_suite_tools_on_path();
    std::string missing;
    for (const char* tool : {"perl", "orvant_sh"}) {
        if (khlab::find_program(tool).find('/') == std::string::npos) {
            missing += std::string(missing.empty() ? "" : " and ") + tool;
        }
    }
    if (missing.empty()) {
        return true;
    }
    print_error(
        "cannot generate SFL images: " + missing + " not found (looked in " + khlab::suite_bin_dir() +
        " and on PATH); install perl and khbench completely, or put the design suite's tools on PATH");
    return false;
}

bool device_data_usable() {
    std::string error;
    if (DMGR_UTILITY::check_device_data(error)) {
        return true;
    }
    print_error("the device data cannot be used: " + error);
    return false;
}

int run_sfl_check(const SFL_CHECK_ARGUMENTS& args) {
    if (!device_data_usable()) {
        return KHBENCH_EXIT_USAGE;
    }
    const std::string part_list = gen_get_unshipped_data_fullpath() + "/pgm_db/pgm_parts.txt";
    // The whole list within the limits of every text file, before anything is scanned or generated.
    LINE_READER probe(part_list);
    for (std::string_view line; probe.next_line(line);) {
    }
    if (const std::string problem = probe.problem(); !problem.empty()) {
        print_error("the part list " + problem);
        return KHBENCH_EXIT_USAGE;
    }
    if (!args.dry_run && !generation_tools_found()) {
        print_error("'khbench sfl-check --dry-run' reports the missing images without generating them");
        return KHBENCH_EXIT_USAGE;
    }
    if (!args.outbox.empty()) {
        // The mail goes into the folder, whatever command the site names.
        ::setenv("KHBENCH_MAIL_COMMAND", "", 1);
        site_setting_override("mail_outbox_dir", std::filesystem::absolute(args.outbox).string(), "--outbox");
    }
    PGMD_SFL_IMAGES_CHECKER checker;
    checker.set_generation(!args.dry_run);
    checker.set_mail(!args.dry_run && !args.no_mail);
    const bool missing = checker.check_sfl_images();
    std::fflush(stdout);
    if (missing) {
        print_error("SFL images are missing; " +
                    (args.dry_run ? std::string("nothing generated and no notification mail sent (--dry-run)")
                     : args.no_mail ? std::string("no notification mail sent (--no-mail)")
                                    : "notification mail " + PGM_COMMON::last_mail_status()));
    }
    const DWORD unreadable = checker.unreadable_record_count();
    if (unreadable == 1) {
        print_error("1 unreadable part-list record skipped; its part was not checked");
    } else if (unreadable > 1) {
        print_error(std::to_string(unreadable) +
                    " unreadable part-list records skipped; their parts were not checked");
    }
    return missing || unreadable > 0 ? KHBENCH_EXIT_FAILED : KHBENCH_EXIT_OK;
}

int run_sfl_gen(const std::string& part) {
    if (!device_data_usable()) {
        return KHBENCH_EXIT_USAGE;
    }
    if (DEV_PART_MANAGER().get_part_enum_by_string(part) != DEV_PART_INVALID && !generation_tools_found()) {
        return KHBENCH_EXIT_USAGE;
    }
    PGMD_SFL_IMAGES_CHECKER checker;
    if (checker.generate_sfl_image(part, false, nullptr, nullptr, nullptr)) {
        return KHBENCH_EXIT_OK;
    }
    std::fflush(stdout);
    if (DEV_PART_MANAGER().get_part_enum_by_string(part) == DEV_PART_INVALID) {
        print_error("unknown part '" + part + "': the device data " + dev_get_device_data_path() +
                    " does not list it");
        return KHBENCH_EXIT_USAGE;
    }
    return KHBENCH_EXIT_FAILED;
}

const COMMAND_REGISTRAR k_sfl_check([](CLI::App& app, int& exit_code) {
    auto* cmd =
        app.add_subcommand("sfl-check", "Check the programmer's SFL images and generate missing ones");
    auto args = std::make_shared<SFL_CHECK_ARGUMENTS>();
    auto* dry_run = cmd->add_flag("--dry-run", args->dry_run,
                                  "report the missing images only: generate nothing, mail nothing");
    auto* no_mail = cmd->add_flag("--no-mail", args->no_mail, "do not mail the report");
    cmd->add_option("--outbox", args->outbox,
                    "write the mail into this folder instead of sending it (mail_outbox_dir)")
        ->type_name("DIR")
        ->excludes(dry_run)
        ->excludes(no_mail);
    cmd->footer(
        std::string("Reads <data_dir>/pgm_db/pgm_parts.txt, one record per line, looks for each checked\n"
                    "part's SFL image in <pgm_common_dir>/helper_sofs/, prints the missing images of the\n"
                    "old and the new naming scheme, generates the missing new-flow images in\n"
                    "sfl_network_dir (made when missing), and mails the report when something is\n"
                    "missing. Field 17, the IDCODE, is read only for parts of the new flow, which name\n"
                    "their image after it. A record that cannot be read as far as its part needs (a\n"
                    "field that should be a number, a line that ends before a field the part needs, an\n"
                    "IDCODE that is not 0x and hex digits) is named on standard error as FILE:LINE and\n"
                    "skipped; the other records are still checked. The part list, like every text file\n"
                    "khbench reads, is refused when it is a folder, holds a line longer than 1 MiB\n"
                    "('FILE:LINE: line longer than 1048576 bytes') or is larger than 64 MiB.\n"
                    "Exit status: 0 nothing missing, 1 something missing or a record skipped, 4 unreadable\n"
                    "part list or device data, or perl or the design suite not found (without --dry-run).\n\n"
                    "Examples: khbench sfl-check --dry-run\n"
                    "          khbench sfl-check --outbox /tmp/sfl-mail\n\n") +
        k_settings_help);
    cmd->callback([&exit_code, args] { exit_code = run_sfl_check(*args); });
});

const COMMAND_REGISTRAR k_sfl_gen([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("sfl-gen", "Generate the SFL image of one part");
    auto part = std::make_shared<std::string>();
    cmd->add_option("PART", *part, "part name as the device data lists it (e.g. VV5GXB7N2F40C2)")->required();
    cmd->footer(
        std::string("Builds the SFL project of the part in sfl_network_dir (made when missing; an\n"
                    "earlier project of the same name is replaced) and compiles it with the design suite.\n"
                    "Exit status: 0 image produced, 1 generation failed, 4 unknown part, unusable\n"
                    "device data, or perl or the design suite not found.\n\n"
                    "Example: khbench sfl-gen VV5GXB7N2F40C2\n\n") +
        k_settings_help);
    cmd->callback([&exit_code, part] { exit_code = run_sfl_gen(*part); });
});

} // namespace

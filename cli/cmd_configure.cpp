// khbench configure: one configuration request on the bench with every argument
// of the manager's configure_dut (DUT, scheme, VCCPGM, memory, clock, compression,
// a user's RBF or SOF, same content, super mode, extra 0xFF bytes, design
// security). Table fields are resolved by long name, short name or row number.
//
// The request works in the work folder (--work-dir, default the current one): the
// RBF converted from a design is written there, and a PFL or active request takes
// the files 'khbench generate' made there. Such a request whose files were never
// generated is refused before the bench is touched, with the command that makes them.
#include "bench_command.h"
#include "run_list.h"

#include "pgmd_kh_generator.h"

#include "thr/thr.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

constexpr DWORD k_not_given = 0xFFFFFFFF;

struct CONFIGURE_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string work_dir; // --work-dir: the generated files, and the converted RBF
    std::string dut;      // DUT name, short name or row
    std::string scheme;   // "" = not given
    std::string vccpgm;   // "" = not given
    std::string memory;   // --memory ("" = kestrel-driven passive)
    std::string clock;    // --clock ("" = not given)
    bool compression = false;
    std::string rbf; // --rbf FILE
    std::string sof; // --sof FILE
    bool same_content = false;
    bool super_mode = false;
    DWORD extra_ff = 0;
    bool design_security = false;
};

// Resolves a field; "" gives k_not_given. False when the text names no row.
bool resolve(PGMD_KH_GENERATOR& manager, DWORD type, const std::string& what, const std::string& text,
             DWORD& index) {
    index = k_not_given;
    if (text.empty()) {
        return true;
    }
    if (manager.get_database_index(type, text, index)) {
        return true;
    }
    print_error("unknown " + what + " '" + text + "' (see 'khbench list')");
    return false;
}

// The configuration data of one passive configuration goes out in one shift whose bit count is a
// 32-bit number: at most this many bytes, the extra 0xFF bytes included.
constexpr uintmax_t k_max_configuration_bytes = 0xFFFFFFFFu / 8;

// The user's RBF or SOF as an absolute path ("" for none); "" with `error` set when it cannot be
// used: a file that is missing, unreadable or empty would otherwise make the library fall back on
// the reference design or fail inside.
std::string user_file(const CONFIGURE_ARGUMENTS& args, std::string& error) {
    if (!args.rbf.empty() && !args.sof.empty()) {
        error = "--rbf and --sof cannot be combined";
        return "";
    }
    const std::string& file = args.rbf.empty() ? args.sof : args.rbf;
    const std::string extension = args.rbf.empty() ? ".sof" : ".rbf";
    if (file.empty()) {
        return "";
    }
    if (args.design_security) {
        error = "--design-security always uses the reference design; drop --rbf/--sof";
        return "";
    }
    const std::filesystem::path path(file);
    std::string given = path.extension().string();
    std::transform(given.begin(), given.end(), given.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (given != extension) {
        error = file + ": the file name must end with " + extension;
        return "";
    }
    std::error_code failed;
    const uintmax_t size = std::filesystem::file_size(path, failed);
    if (failed || !std::ifstream(path, std::ios::binary)) {
        error = file + ": cannot be read" + (failed ? " (" + failed.message() + ")" : "");
        return "";
    }
    if (size == 0) {
        error = file + ": the file is empty";
        return "";
    }
    if (extension == ".rbf" && size + args.extra_ff > k_max_configuration_bytes) {
        error = file + ": " + std::to_string(size) + " bytes with " + std::to_string(args.extra_ff) +
                " extra 0xFF bytes are more than one configuration can send (" +
                std::to_string(k_max_configuration_bytes) + " bytes)";
        return "";
    }
    return std::filesystem::absolute(path).string();
}

// Whether `pattern` (relative to the current folder, '*' as a wildcard) names a file.
bool any_file(const std::string& pattern) {
    glob_t found{};
    const bool any = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

// A PFL or active request (one combination, rows resolved and supported) takes files that
// 'khbench generate' makes in the work folder, the current folder by now. KHBENCH_EXIT_OK
// when they are there (or none are needed), else the exit code after saying how to make
// them: the test command of the combination, for a list of one line.
int check_generated_files(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq) {
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    const bool passive = (PGMD_KH_SCHEME_LIST[scheme].value & info.passive_scheme) != 0;
    if (passive && memory == k_not_given) {
        return KHBENCH_EXIT_OK; // kestrel-driven: the RBF comes from the reference design
    }
    // The test command the planner would take for this request; a field the request leaves
    // open is the DUT's first row of that kind (an active test's memory, a PFL test's clock).
    const auto first_row = [](DWORD table, DWORD mask) {
        DWORD row = 0;
        while (row + 1 < PGMD_KH_DATABASE[table].count &&
               (PGMD_KH_DATABASE[table].list[row].value & mask) == 0) {
            ++row;
        }
        return row;
    };
    if (memory == k_not_given) {
        memory = first_row(PGMD_KH_FLASH_INDEX, info.active_memory);
    }
    if (freq == k_not_given) {
        freq = first_row(PGMD_KH_FREQ_INDEX, info.passive_freq);
    }
    const std::string test = "CMD configure @" + PGMD_KH_DUT_LIST[dut].name + " @" +
                             PGMD_KH_SCHEME_LIST[scheme].name + " @" + PGMD_KH_VCCPGM_LIST[vccpgm].name +
                             " @" + PGMD_KH_MEMORY_LIST[memory].name + " @" + PGMD_KH_FREQ_LIST[freq].name;
    std::string tests[1] = {test};
    PGMD_KH_GENERATOR planner;
    std::string missing;
    for (const std::string& line : planner.determine_process(1, tests)) {
        const PROCESS_FILE file = process_file(line);
        if (file.kind != "SOF" && !file.path.empty() && !any_file(file.path)) {
            missing += (missing.empty() ? "" : ", ") + file.path;
        }
    }
    if (missing.empty()) {
        return KHBENCH_EXIT_OK;
    }
    const std::string folder = std::filesystem::current_path().string();
    print_error("the files of this request were never generated in " + folder + " (no " + missing +
                "); run 'khbench generate' first:");
    const bool plain =
        folder.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
        std::string::npos;
    print_error("  echo '" + test + "' | khbench generate - --work-dir " +
                (plain ? folder : thr_shell_quote(folder)));
    return KHBENCH_EXIT_USAGE;
}

int run_configure(const CONFIGURE_ARGUMENTS& args) {
    if (args.extra_ff > k_max_configuration_bytes) {
        print_error("--extra-ff " + std::to_string(args.extra_ff) +
                    " is more than one configuration can send (" + std::to_string(k_max_configuration_bytes) +
                    " bytes)");
        return KHBENCH_EXIT_USAGE;
    }
    std::string error;
    const std::string path = user_file(args, error);
    if (!error.empty()) {
        print_error(error);
        return KHBENCH_EXIT_USAGE;
    }
    DWORD dut = k_not_given, scheme = k_not_given, vccpgm = k_not_given, memory = k_not_given,
          freq = k_not_given;
    {
        // Names are resolved before the bench opens; a generator does it without the manager's
        // user-ini writes, which belong to the bench's session.
        PGMD_KH_GENERATOR lookup;
        if (!resolve(lookup, PGMD_KH_DUT_INDEX, "DUT", args.dut, dut) ||
            !resolve(lookup, PGMD_KH_SCHEME_INDEX, "scheme", args.scheme, scheme) ||
            !resolve(lookup, PGMD_KH_VCCPGM_INDEX, "VCCPGM", args.vccpgm, vccpgm) ||
            !resolve(lookup, PGMD_KH_FLASH_INDEX, "memory", args.memory, memory) ||
            !resolve(lookup, PGMD_KH_FREQ_INDEX, "clock", args.clock, freq)) {
            return KHBENCH_EXIT_USAGE;
        }
    }
    BENCH_OPTIONS bench = args.bench;
    if (const int prepared = exit_status(prepare_work_folder(bench, args.work_dir));
        prepared != KHBENCH_EXIT_OK) {
        return prepared;
    }
    bool unknown = false;
    if (!args.super_mode &&
        PGMD_KH_MANAGER::get_refusal_reason(dut, scheme, vccpgm, memory, freq, unknown).empty()) {
        if (const int ready = check_generated_files(dut, scheme, vccpgm, memory, freq);
            ready != KHBENCH_EXIT_OK) {
            return ready;
        }
    }
    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = exit_status(open_bench(bench, session, manager));
    if (opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    khlab::put_suite_tools_on_path();
    std::vector<std::string> messages;
    const bool ok =
        manager->configure_dut(dut, scheme, vccpgm, memory, freq, args.compression, path, args.same_content,
                               args.super_mode, args.extra_ff, args.design_security, &messages);
    // One configuration (not a super-mode family) that the bench refused ran nothing.
    bool unknown_row = false;
    const bool single =
        !args.super_mode ||
        (dut < PGMD_KH_DUT_COUNT && scheme < PGMD_KH_SCHEME_COUNT &&
         (PGMD_KH_DUT_INFO_LIST[dut + 1].active_scheme & PGMD_KH_SCHEME_LIST[scheme].value) != 0);
    const std::string refusal =
        ok && single ? manager->get_refusal_reason(dut, scheme, vccpgm, memory, freq, unknown_row) : "";
    std::string out;
    for (const std::string& line : messages) {
        out += line + "\n";
    }
    out += !refusal.empty() ? "configure: Skipped - " + refusal + "\n"
           : ok             ? "configure: Pass\n"
                            : "configure: Fail\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return !refusal.empty() ? KHBENCH_EXIT_NOTHING : ok ? KHBENCH_EXIT_OK : KHBENCH_EXIT_FAILED;
}

const COMMAND_REGISTRAR k_configure([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("configure", "Configure one DUT on the bench (or a super-mode family)");
    auto args = std::make_shared<CONFIGURE_ARGUMENTS>();
    cmd->add_option("DUT", args->dut, "DUT: long name, short name or row number")->required();
    cmd->add_option("SCHEME", args->scheme, "scheme (optional with --super)");
    cmd->add_option("VCCPGM", args->vccpgm, "VCCPGM (optional with --super)");
    cmd->add_option("-m,--memory", args->memory, "flash memory for a PFL configuration");
    cmd->add_option("-q,--clock", args->clock, "clock of an active scheme");
    cmd->add_flag("--compression", args->compression, "use the compressed reference design");
    cmd->add_option("--rbf", args->rbf,
                    "configure from this RBF file (.rbf, any case) instead of the reference design");
    cmd->add_option("--sof", args->sof, "configure from this SOF file (.sof, any case; converted to RBF)");
    cmd->add_flag("--same-content", args->same_content,
                  "the flash already holds this content: skip programming");
    cmd->add_flag("--super", args->super_mode, "super mode: every supported scheme and VCCPGM not given");
    cmd->add_option("--extra-ff", args->extra_ff,
                    "append N bytes 0xFF to the configuration data (all of it at most 536870911 bytes)");
    cmd->add_option("--work-dir", args->work_dir,
                    "folder of the generated files and the converted RBF (default: the current folder)");
    cmd->add_flag("--design-security", args->design_security, "run the encrypted three-step sequence");
    add_bench_options(cmd, args->bench);
    cmd->footer(
        std::string("Each table field takes the row's long name, its short name or its row number (see\n"
                    "'khbench list DUT'). Without --super the scheme and VCCPGM must be given; a missing\n"
                    "one is rejected by the bench library. With --super and no memory, every passive\n"
                    "scheme and VCCPGM of the DUT not given is configured, uncompressed and compressed.\n"
                    "Prints the collected messages, then 'configure: Pass' or 'configure: Fail', or\n"
                    "'configure: Skipped - REASON' when the DUT does not support the combination (the\n"
                    "bench is then not powered at all).\n"
                    "\n"
                    "The request works in the work folder (--work-dir): a passive request writes the RBF\n"
                    "it converts from the design there (dut_<DUT>.rbf), and a PFL request (--memory with\n"
                    "a passive scheme) or an active one takes the PFL design and POF or the JICs that\n"
                    "'khbench generate' made there. When they were never generated, nothing is started\n"
                    "and the error shows the generate command that makes them (exit 4).\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 configured, 1 failed or rejected, 4 bad arguments or files never generated\n"
        "(also a --rbf or --sof file that is missing, unreadable or empty, or configuration data too\n"
        "long with --extra-ff),\n"
        "5 the DUT does not support the combination (nothing ran), 6 the bench is busy or cannot be\n"
        "reached.\n\n"
        "Examples: khbench configure vv5gxb7 ps 1_8v\n"
        "          khbench configure tv5gxa3 --super\n"
        "          khbench configure qv5gxa5 asx4 3_3v --clock int100");
    cmd->callback([&exit_code, args] { exit_code = run_configure(*args); });
});

} // namespace

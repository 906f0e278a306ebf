// khbench generate FILE: produces the programming files a test list needs (one
// SOF per DUT, the JICs of the active tests, the PFL designs and POFs of the
// passive ones) in the work folder, without running the tests. The slots are
// surveyed first, because the PFL designs depend on where DUTs and cards sit.
#include "bench_command.h"
#include "command.h"
#include "run_list.h"
#include "selection_options.h"

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace {

struct GENERATE_ARGUMENTS {
    std::string path;         // test list
    std::string work_dir;     // --work-dir
    bool regenerate = false;  // --regenerate: rebuild every file, reuse none
    BENCH_OPTIONS bench;      // lab and cables
    TEST_SELECTION selection; // -k, --shard: the tests whose files are made
};

int run_generate(const GENERATE_ARGUMENTS& args) {
    TEST_PLAN plan;
    if (const int read =
            exit_status(read_and_plan(args.path, "generate files for", plan, false, args.selection));
        read != KHBENCH_EXIT_OK) {
        return read;
    }
    BENCH_OPTIONS bench = args.bench;
    if (const int prepared = exit_status(prepare_work_folder(bench, args.work_dir));
        prepared != KHBENCH_EXIT_OK) {
        return prepared;
    }
    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = exit_status(open_bench(bench, session, manager));
    if (opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    manager->set_regenerate(args.regenerate);
    const bool generated =
        manager->generate_raw_file(static_cast<DWORD>(plan.process.size()), plan.process.data());
    return generated ? KHBENCH_EXIT_OK : KHBENCH_EXIT_FAILED;
}

const COMMAND_REGISTRAR k_generate([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("generate", "Generate the programming files a test list needs");
    auto args = std::make_shared<GENERATE_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "test list ('-' reads standard input)")->required();
    cmd->add_option("--work-dir", args->work_dir,
                    "folder for the generated programming files (default: the current folder)");
    cmd->add_flag("--regenerate", args->regenerate,
                  "generate every programming file again, even those an earlier run left");
    add_bench_options(cmd, args->bench);
    add_selection_options(cmd, args->selection);
    cmd->footer(
        std::string("Runs every process line of the list's plan (see 'khbench plan'): the ready-made\n"
                    "SOF of each DUT, a JIC per active combination, a PFL design per passive\n"
                    "combination and a PFL POF per passively tested DUT. Each process posts a\n"
                    "'Process N : Succesful to generate file' or 'Fail to geenerate file' message.\n"
                    "A file an earlier run left is reused (' already exists') when it reads as its\n"
                    "format; an empty or cut one (an interrupted run, a full disk) is generated again\n"
                    "after a warning 'Existing file not reused - PATH is empty; generating it again'.\n"
                    "--regenerate reuses nothing. Exit status 0 when every file was produced, 1\n"
                    "otherwise, 6 when the bench is busy or cannot be reached.\n"
                    "\n"
                    "Example: khbench generate examples/regression.txt --work-dir /tmp/khwork\n\n") +
        k_selection_help + "\n\n" + bench_help(cmd));
    cmd->callback([&exit_code, args] { exit_code = run_generate(*args); });
});

} // namespace

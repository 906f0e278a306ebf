// khbench plan: orders a test list and prints the tests with their reasons,
// an empty line, and the process lines of the files the list needs. A test the
// DUT cannot run is marked with the reason the run would give. With --json the
// same plan is one JSON object for tools that drive khbench, with each file of the
// plan also as an object (kind, fields, path) beside its process line.
#include "command.h"
#include "junit_report.h"
#include "outcome_record.h"
#include "run_list.h"
#include "selection_options.h"

#include <cstdio>

namespace {

// Filled by the options in the registrar below and read by run_plan once parsing is done.
struct PLAN_ARGUMENTS {
    std::string path;         // test list
    TEST_SELECTION selection; // -k, --shard, ...
    bool json = false;        // --json
};

// Index f names field f of both PROCESS_FILE::fields and PLAN_ENTRY::fields. The loops below use
// the literal 5 as their bound, so that bound must change together with this array.
const char* const k_json_fields[5] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};

// {"process", "kind", "DUT", "scheme", "VCCPGM", "memory", "clock", "path"}, a field the
// process line does not carry as null.
std::string plan_file_json(const std::string& process_line) {
    // process_file splits the process line into the kind, the per-field texts and the path that
    // the object below is built from.
    const PROCESS_FILE file = process_file(process_line);
    std::string out = "{\"process\": " + json_string(process_line) + ", \"kind\": " + json_string(file.kind);
    for (size_t f = 0; f < 5; ++f) {
        // A field is written as null when the line has fewer fields or its text is empty. For
        // example, a kind with only two fields gives strings for DUT and scheme and null for
        // VCCPGM, memory and clock.
        const bool carried = f < file.fields.size() && !file.fields[f].empty();
        out += std::string(", ") + json_string(k_json_fields[f]) + ": " +
               (carried ? json_string(file.fields[f]) : "null");
    }
    return out + ", \"path\": " + json_string(file.path) + "}";
}

// {"tests": [{"label", "command", "line", "fields": {...}, "reason", "supported", "refusal"}...],
//  "files": [process lines], "file_details": [one plan_file_json per process line]}
std::string plan_json(const TEST_PLAN& plan) {
    std::string out = "{\n  \"tests\": [";
    for (size_t i = 0; i < plan.ordered.size(); ++i) {
        const PLAN_ENTRY& test = plan.ordered[i];
        // An empty refusal means the DUT supports the combination, and "supported" is derived from
        // exactly that emptiness.
        const std::string refusal = refusal_of(test.fields);
        out += std::string(i == 0 ? "" : ",") +
               "\n    {\"label\": " + json_string(test_label(plan.tests[i].line)) +
               ", \"command\": " + json_string(test.command) + ", \"line\": " + std::to_string(test.line) +
               ", \"fields\": {";
        // Unlike plan_file_json, fields past the end of test.fields are left out rather than
        // written as null, and an empty field is written as "".
        for (size_t f = 0; f < 5 && f < test.fields.size(); ++f) {
            out += std::string(f == 0 ? "" : ", ") + json_string(k_json_fields[f]) + ": " +
                   json_string(test.fields[f]);
        }
        out += "}, \"reason\": " + json_string(test.note) +
               ", \"supported\": " + (refusal.empty() ? "true" : "false") +
               ", \"refusal\": " + json_string(refusal) + "}";
    }
    // An empty array stays on one line as [], while a filled one closes on its own indented line;
    // the same rule holds for the "files" and "file_details" arrays.
    out += plan.ordered.empty() ? "],\n  \"files\": [" : "\n  ],\n  \"files\": [";
    for (size_t i = 0; i < plan.process.size(); ++i) {
        out += std::string(i == 0 ? "\n    " : ",\n    ") + json_string(plan.process[i]);
    }
    out += plan.process.empty() ? "],\n  \"file_details\": [" : "\n  ],\n  \"file_details\": [";
    // file_details has one object per process line, in the same order as "files", so index i of
    // one array matches index i of the other.
    for (size_t i = 0; i < plan.process.size(); ++i) {
        out += std::string(i == 0 ? "\n    " : ",\n    ") + plan_file_json(plan.process[i]);
    }
    // The object ends with a newline, so the output is complete lines, just like the text form.
    out += plan.process.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

int run_plan(const PLAN_ARGUMENTS& args) {
    TEST_PLAN plan;
    // Any status other than OK (an invalid list, -k or --shard, or no test to plan) is returned
    // before anything reaches standard output, so a failed plan prints nothing there.
    if (const int read = exit_status(read_and_plan(args.path, "plan", plan, false, args.selection));
        read != KHBENCH_EXIT_OK) {
        return read;
    }
    const std::string out = args.json ? plan_json(plan) : plan_text(plan);
    // The whole plan is built first and then written in one call, so text and JSON output take the
    // same path.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return KHBENCH_EXIT_OK;
}

// The lambda receives the application and the exit code it must set. The exit code is captured by
// reference in the callback, so it has to outlive the parse.
const COMMAND_REGISTRAR k_plan([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("plan", "Order a test list and list the files it needs");
    // The arguments live in a shared_ptr because the callback keeps a copy of it after this lambda
    // has returned, and CLI11 writes the options into that same object.
    auto args = std::make_shared<PLAN_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "test list ('-' reads standard input)")->required();
    cmd->add_flag("--json", args->json, "print the plan as one JSON object (for tools that drive khbench)");
    add_selection_options(cmd, args->selection);
    cmd->footer(
        std::string("Reads one test command per line (blank lines and lines starting with '#' are\n"
                    "skipped):\n"
                    "\n"
                    "  CMD t1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n"
                    "  CMD t2 @QV5GXA5N1F35C2 @Active Serial x4 @3.3 V @QFM @Internal 100.0 Mhz\n"
                    "\n"
                    "Each field is the exact long name of a row of its table (see 'khbench list').\n"
                    "Prints the tests in bench order, each followed by ' !' and the reason, then an\n"
                    "empty line, then the process lines of the files to generate. A combination the\n"
                    "DUT does not support is marked ' [Skipped: <reason>]' ('Invalid VCCPGM', ...), as\n"
                    "a run would report it. Every line that is not a valid test command, or a test\n"
                    "listed twice, is reported with its line number (the first 20, then how many more;\n"
                    "control characters shown escaped), and nothing is planned (exit 4). So is a list\n"
                    "that is a folder, holds a line longer than 1 MiB ('FILE:LINE: line longer than\n"
                    "1048576 bytes') or is larger than 64 MiB ('FILE: file larger than 67108864 bytes'),\n"
                    "as /dev/zero or an endless pipe would be: every text file khbench reads keeps\n"
                    "these limits.\n"
                    "\n"
                    "--json prints {\"tests\": [...], \"files\": [...], \"file_details\": [...]}: per\n"
                    "test in bench order its label, command, line in the list, fields (DUT, scheme,\n"
                    "VCCPGM, memory, clock), the planner's reason, supported (true or false) and\n"
                    "refusal (\"\" or the reason); then the process lines of the files to generate;\n"
                    "then per process line its file: process (the line), kind (SOF, JIC, PFL IP or\n"
                    "PFL POF), DUT, scheme, VCCPGM, memory and clock (null where the kind has none)\n"
                    "and path, the file's path in the work folder with '*' for what the bench\n"
                    "decides (the slots of a PFL design's DUT and flash card, the serial\n"
                    "configuration device of each JIC). 'generate' also makes the compressed\n"
                    "design beside each SOF (dut_<DUT>_cmp/dut_<DUT>_cmp.sof).\n"
                    "\n") +
        k_selection_help +
        "\n\nExit status: 0 planned, 4 invalid list, -k expression or --shard, 5 no test to plan.\n"
        "\n"
        "Example: khbench plan examples/regression.txt -k \"VV5GXB7 and not cfi\"");
    // Runs only after CLI11 has parsed and validated every option into *args.
    cmd->callback([&exit_code, args] { exit_code = run_plan(*args); });
});

} // namespace

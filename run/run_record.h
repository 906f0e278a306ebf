// The record of a run: every 'khbench run' keeps a folder (<work>/runs/<date-time>/,
// or --run-dir) that answers "what exactly ran, on what, with what" long after:
//
//   run.txt       khbench version, command line, start and end, host, user, work
//                 folder, list, the summary and the exit status
//   list.txt      the test list as read; plan.txt the plan ('khbench plan')
//   settings.txt  the settings in force (site_settings_listing: secrets not shown)
//   bench.txt     the bench, the JTAG server, each cable with its id, port and TCK,
//                 the slot survey (flash card codes, DUT IDCODEs) and the kestrel version
//   log.txt       everything the run wrote to standard output and standard error,
//                 each line with its time stamp and stream
//   outcomes.jsonl  every test's outcome as it ended, one JSON line each, appended and
//                 never rewritten (outcome_record.h): whole even after SIGKILL
//   junit.xml, report.html   the reports, rewritten after every test
//
// runs/latest links to the newest run folder of the work folder.
#pragma once

#include "bench_session.h"
#include "run_list.h"

#include <sys/types.h>

#include <ios>
#include <string>

// What the tee tells the program about the log, in a page they share: when a write to
// log.txt failed (a full disk), the log was cut there, its end saying so.
struct LOG_STATE {
    volatile int error = 0;      // errno of the write that failed (0: the log is whole)
    volatile long long kept = 0; // bytes of the log kept before the line that says it is cut
};

// The folder of one run and its log. From open() until the object ends, standard
// output and standard error go through a small tee process that passes every byte on
// unchanged (through a pseudo-terminal where the stream was a terminal, so that the
// program and its tools see a terminal as before) and writes each line, with its
// time stamp and "out" or "err" ("tty" when both streams were one terminal, which then
// share one pseudo-terminal so that their order holds), into log.txt; the lines a terminal overwrites (the
// progress line) and its control sequences stay out of the log. On an interrupt the
// log is completed last (thr_set_final_interrupt_hook), so that it keeps the summary.
class RUN_RECORD {
public:
    RUN_RECORD() = default;
    ~RUN_RECORD();
    RUN_RECORD(const RUN_RECORD&) = delete;
    RUN_RECORD& operator=(const RUN_RECORD&) = delete;

    // Creates the folder `dir` (an absolute path; "" = runs/<YYYY-MM-DD_HH-MM-SS> under the
    // current folder, "-2", "-3", ... added when another run took the name), starts the
    // log and says "khbench: run record in DIR" on standard error. False after printing
    // why not: the bench has not been touched.
    bool open(const std::string& dir);
    // The folder, and the path of a file in it.
    const std::string& folder() const { return m_folder; }
    std::string path(const std::string& name) const { return m_folder + "/" + name; }
    // Writes (or adds to) one file of the record; false after printing why not ("PATH:
    // cannot be written (No space left on device)").
    bool write(const std::string& name, const std::string& text) const;
    bool append(const std::string& name, const std::string& text) const;
    // Writes run.txt's header (run_record_header); from then on the run ends with a footer
    // whatever stops it: finish() on every way out of the run, run_record_interrupted() on
    // a signal. Both write it once.
    bool start(const std::string& header);
    // run.txt's footer: the end time, the summary line and the exit status.
    bool finish(const std::string& summary, int exit_status);
    // "" while the log is whole; else that it is cut, why and where: "DIR/log.txt: the run's
    // log is cut (No space left on device): it keeps the first N bytes, the terminal showed
    // the rest".
    std::string log_cut() const;

private:
    // Hands standard output and error back and waits for the tee to write the rest.
    void stop_log();
    // write and append: the file opened with `mode`.
    bool put(const std::string& name, const std::string& text, std::ios::openmode mode) const;

    std::string m_folder;             // the run folder (absolute)
    pid_t m_tee = -1;                 // the tee process (-1: no log)
    int m_saved[2] = {-1, -1};        // standard output and error as they were before the log
    LOG_STATE* m_log_state = nullptr; // shared with the tee (null: none)
};

// On an interrupt (async-signal-safe, from an interrupt hook): run.txt's footer with this
// summary and exit status, unless the run finished it already.
void run_record_interrupted(const char* summary, int exit_status);
// run.txt at the start: the khbench version, the command line, the start time, host,
// user, work folder and the list.
std::string run_record_header(const std::string& list_path);
// run.txt at the end: the end time, the summary line and the exit status.
std::string run_record_footer(const std::string& summary, int exit_status);
// list.txt: the list file as read, or for standard input the tests of the plan.
std::string run_record_list(const std::string& list_path, const TEST_PLAN& plan);
// bench.txt: the bench (describe_bench), the JTAG server and its version, and each
// cable as the server reports it: name, persistent id, port, owning server, TCK.
std::string run_record_bench(const BENCH_OPTIONS& options, const BENCH_SESSION& session);
// The slot survey for bench.txt, asked of the bench through the manager: the slots
// are switched off and on, the kestrel reads the card codes and the DUTs their
// IDCODEs, then the slots go off again. What the survey prints (messages, power
// scripts) goes into the text, not to the terminal: it runs in a worker process.
std::string run_record_survey(PGMD_KH_MANAGER& manager);

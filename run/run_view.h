// The terminal view of khbench run: what standard error shows while the files are generated
// and the tests run.
//
// On a terminal, one status line is redrawn in place ("\r", erase to the end of the line):
// the step ("test 3 of 11: CMD ..."), its phase and the time it has taken so far, cut to the
// terminal's width. The status line is erased before the RESULT lines go to standard output,
// so that they stay whole when both streams are the same terminal. When standard error is
// not a terminal there is no status line.
//
// What a step says: the messages and tool lines of a test are not printed as they come; they
// belong to the test and are printed with its outcome (run's print_outcome). Those of the
// other steps (the file generation, a slot survey, the recap at the end) are printed as they
// come, above the status line, as "severity[number]: text" and "tool: text": warnings,
// errors and the tools' error lines always, the library's information, its recap of the
// results and the tools' other lines only under -v (--verbose). What is not shown goes to the run's log
// (run_log.h), which so holds the -v output whatever the terminal showed.
//
// The phase comes from the messages a step posts and the tools it starts (tables in
// run_view.cpp). A test runs in a worker process: the step, its start and its phase live in
// a page shared with the worker, so that the parent, waiting for the worker, redraws the
// elapsed time (run_view_tick) while the worker sets the phase.
#pragma once

#include "msg/msg.h"
#include "thr/thr.h"

#include <cstdint>
#include <string>

struct RUN_VIEW_SHARED;

class RUN_VIEW {
public:
    explicit RUN_VIEW(bool verbose);
    ~RUN_VIEW();
    RUN_VIEW(const RUN_VIEW&) = delete;
    RUN_VIEW& operator=(const RUN_VIEW&) = delete;

    // A step starts: the status line shows `label`, its phase and its time. The messages
    // and tool lines of a step that `collects` them (a test) are not printed.
    void begin(const std::string& label, bool collects = false);
    // The step ended: the status line is erased (before RESULT lines are printed).
    void end();
    // A message posted during the run.
    void message(MSG_SEVERITY severity, uint32_t id, const std::string& text);
    // What a tool did (see thr_set_output_sink).
    void tool(const THR_TOOL_OUTPUT& output);
    // Redraws the status line (the time goes on while nothing is posted).
    void tick();

    // Whether a tool's line is an error line: written to standard error, or starting with "Error".
    static bool is_error_line(const THR_TOOL_OUTPUT& output);

private:
    void set_phase(const std::string& phase);
    std::string status() const;
    void draw(const std::string& above);

    bool m_terminal;             // standard error is a terminal
    bool m_verbose;              // -v: information and every tool line too
    bool m_collecting = false;   // the step's messages are printed with its outcome
    RUN_VIEW_SHARED* m_shared;   // step, start and phase, shared with the worker
    std::string m_message_phase; // phase of the last message, back once a tool ends
};

// Redraws the status line of the view in use, if any (the wait for a worker calls it).
void run_view_tick();
// Erases the status line of the view in use; async-signal-safe, for the interrupt hook.
void run_view_interrupted();

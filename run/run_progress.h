// What a run shows and keeps while one of its steps (the file generation, a test) runs.
//
// Rules: while a PROGRESS lives, the library's messages do not go to standard error on their
// own; the terminal view (run_view.h) shows them, and the step's messages and tool lines are
// kept (step_output.h) for its outcome. A test's messages (`collect`) are printed with its
// outcome, not as they come.
#pragma once

#include "run_view.h"
#include "step_output.h"

#include "pgmd_common.h"

#include "msg/msg.h"
#include "thr/thr.h"

#include <algorithm>
#include <string>
#include <vector>

// A generation step's result: one "Process N" message with the tools stopped before it.
struct PROCESS_NOTE {
    size_t process;                    // process line, from 1
    bool failed;                       // "Fail to geenerate file"
    std::string text;                  // the message text
    std::vector<THR_TIMEOUT> timeouts; // tools stopped at their limit since the previous note
    std::string tool_error;            // the failed tool's error line that explains it ("" none)
};

// What the run shows and keeps while a step (the file generation, a test) runs. It takes
// the posted messages from the standard-error printer and what the tools print from their
// own streams, hands both to the terminal view (run_view.h), and keeps, since the last
// set_test, the texts posted (all that is left of a test's messages when an internal error
// ends it), the bench reports, the bench faults, the files that could not be written, the
// bench warnings, the file generation's process notes and the test's output in order
// (step_output.h: the tools' lines and the reason of a failure).
class PROGRESS {
public:
    explicit PROGRESS(bool verbose) : m_view(verbose) {
        msg_set_stderr_output(false);
        m_sink = msg_add_sink([this](const MSG_BASE& message) { on_message(message); });
        thr_set_output_sink([this](const THR_TOOL_OUTPUT& output) { on_tool(output); });
    }
    ~PROGRESS() {
        clear();
        thr_set_output_sink(nullptr);
        msg_remove_sink(m_sink);
        msg_set_stderr_output(true);
    }
    PROGRESS(const PROGRESS&) = delete;
    PROGRESS& operator=(const PROGRESS&) = delete;

    // A step starts. The messages and tool lines of a test (`collect`) are printed with its
    // outcome, not as they come; the other steps' are printed as they come.
    void set_test(const std::string& text, bool collect = false) {
        m_posted.clear();
        m_alerts.clear();
        m_reports.clear();
        m_faults.clear();
        m_unwritten.clear();
        m_warnings.clear();
        m_notes.clear();
        m_output.clear();
        m_view.begin(text, collect);
    }
    void clear() { m_view.end(); }
    const std::vector<std::string>& posted() const { return m_posted; }
    const std::vector<std::string>& alerts() const { return m_alerts; }
    const std::vector<std::string>& bench_reports() const { return m_reports; }
    const std::vector<std::string>& bench_faults() const { return m_faults; }
    // Files of the run that could not be written ("PATH: cannot be written (REASON)").
    const std::vector<std::string>& unwritten_files() const { return m_unwritten; }
    const std::vector<std::string>& bench_warnings() const { return m_warnings; }
    const std::vector<PROCESS_NOTE>& process_notes() const { return m_notes; }
    const TEST_OUTPUT& output() const { return m_output; }

private:
    void on_message(const MSG_BASE& message) {
        const std::string text = message.get_msg_text();
        const uint32_t id = message.get_id();
        m_view.message(message.get_severity(), id, text);
        const std::string tool_error = m_output.failed_tool_line();
        m_output.message(message.get_severity(), text);
        m_posted.push_back(text);
        if (id == PGMD_COMMON_BENCH_WARNING_ID) {
            m_warnings.push_back(text); // shown as the test's bench warning, not among its alerts
        } else if (message.get_severity() != MSG_SEVERITY::INFO) {
            m_alerts.push_back(text);
        }
        if (id == PGMD_COMMON_BENCH_REPORT_ID) {
            m_reports.push_back(text);
        }
        if (pgmd_is_bench_fault(id)) {
            m_faults.push_back(text);
        }
        if (id == PGMD_COMMON_FILE_NOT_WRITTEN_ID) {
            m_unwritten.push_back(text);
        }
        if ((id == PGMD_COMMON_RAW_FILE_GEN_PASS_ID || id == PGMD_COMMON_RAW_FILE_GEN_FAIL_ID) &&
            !message.get_args().empty() && std::holds_alternative<int32_t>(message.get_args()[0])) {
            const int32_t process = std::get<int32_t>(message.get_args()[0]);
            const bool failed = id == PGMD_COMMON_RAW_FILE_GEN_FAIL_ID;
            m_notes.push_back(PROCESS_NOTE{static_cast<size_t>(std::max(process, 0)), failed, text,
                                           thr_take_timeouts(), failed ? tool_error : ""});
        }
    }
    void on_tool(const THR_TOOL_OUTPUT& output) {
        m_view.tool(output);
        m_output.tool(output);
    }

    RUN_VIEW m_view;                      // what standard error shows
    int m_sink = 0;                       // message sink handle
    std::vector<std::string> m_posted;    // texts posted since the last set_test
    std::vector<std::string> m_alerts;    // warnings and errors among them
    std::vector<std::string> m_reports;   // bench reports among them
    std::vector<std::string> m_faults;    // bench faults among them
    std::vector<std::string> m_unwritten; // files of the run not written among them
    std::vector<std::string> m_warnings;  // bench warnings among them
    std::vector<PROCESS_NOTE> m_notes;    // file generation's process results among them
    TEST_OUTPUT m_output;                 // messages and tool lines in order
};

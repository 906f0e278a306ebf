// What one step of khbench run (a test, the file generation) said, in the order it was said:
// the library's messages with their severity and the lines of the tools it ran (captured by
// thr_run, secrets already masked), and from that the tools' lines for the test's messages and
// the reason of a failure.
//
// A tool that failed (exit status not 0) and printed an error line explains the next error
// message of the library ("orvant_pgm: Error: page 1 of ... does not fit into the 32 MiB
// memory" explains "Fail to program flash memory -- ..."). The reason is the most telling
// line: the tool's line that explains the library's first error message, else that first
// error message; without any, the error line of the last tool that failed ("" when there is
// none). A tool's telling line is its first
// line starting with "Error", else the last line it wrote to standard error (a perl die, the
// last line of a python traceback). A tool that fails without an error line (the programmer's
// check before programming, which finds the flash to be programmed) explains nothing.
#pragma once

#include "msg/msg.h"
#include "thr/thr.h"

#include <string>
#include <vector>

// Whether a tool's line says it is an error: it starts (after blanks) with "Error", "ERROR" or
// "error:".
bool tool_text_says_error(const std::string& text);

class TEST_OUTPUT {
public:
    void clear();
    void message(MSG_SEVERITY severity, const std::string& text);
    void tool(const THR_TOOL_OUTPUT& output);

    // Every tool line, "tool: text", in order.
    const std::vector<std::string>& tool_lines() const { return m_tool_lines; }
    // The reason of a failure (see above).
    std::string reason() const;
    // The error line of the last tool when it failed and no error message has come since: what
    // explains an error message posted now ("" when nothing does).
    std::string failed_tool_line() const;

private:
    // One tool run, from its start to its end.
    struct TOOL_RUN {
        std::string telling;       // its telling line so far, "tool: text"
        bool error_prefix = false; // `telling` starts with "Error"
        bool ended = false;        // it has ended
        bool failed = false;       // it ended with a status other than 0
        bool explained = false;    // an error message came after its end
    };

    std::vector<std::string> m_tool_lines; // "tool: text", in order
    std::vector<TOOL_RUN> m_runs;          // tool runs, in order
    std::string m_first_error;             // the library's first error message
    std::string m_explained_by;            // telling line of the failed tool just before it
    bool m_error_seen = false;             // the first error message came
};

// What one step of khbench run said, and the reason of a failure (see step_output.h).
#include "step_output.h"

// Leading blanks and tabs are skipped, then only a prefix is compared, so "  Error: x" and "Errors
// found" both count, while a line of blanks alone, or an empty one, never does.
bool tool_text_says_error(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return false;
    }
    for (const char* word : {"Error", "ERROR", "error:"}) {
        if (text.compare(start, std::char_traits<char>::length(word), word) == 0) {
            return true;
        }
    }
    return false;
}

void TEST_OUTPUT::clear() {
    *this = TEST_OUTPUT();
}

void TEST_OUTPUT::message(MSG_SEVERITY severity, const std::string& text) {
    if (severity != MSG_SEVERITY::ERROR) {
        return;
    }
    // Only the first error message is recorded, with what explained it at that moment: a tool that
    // failed and ended before it, with no error message since.
    if (!m_error_seen) {
        m_error_seen = true;
        m_first_error = text;
        m_explained_by = failed_tool_line();
    }
    // The ended run is marked explained whether it failed or not, so that failed_tool_line gives
    // "" for any later error message until another tool ends.
    if (!m_runs.empty() && m_runs.back().ended) {
        m_runs.back().explained = true;
    }
}

std::string TEST_OUTPUT::failed_tool_line() const {
    if (m_runs.empty()) {
        return "";
    }
    const TOOL_RUN& run = m_runs.back();
    return run.ended && run.failed && !run.explained ? run.telling : "";
}

void TEST_OUTPUT::tool(const THR_TOOL_OUTPUT& output) {
    // A LINE or ENDED event without a STARTED before it opens a run of its own, so that back()
    // below is valid.
    if (output.event == THR_TOOL_EVENT::STARTED || m_runs.empty()) {
        m_runs.emplace_back();
    }
    TOOL_RUN& run = m_runs.back();
    switch (output.event) {
    case THR_TOOL_EVENT::STARTED:
        return;
    case THR_TOOL_EVENT::ENDED:
        run.ended = true;
        run.failed = output.status != 0;
        return;
    case THR_TOOL_EVENT::LINE:
        break;
    }
    const std::string line = output.tool + ": " + output.text;
    m_tool_lines.push_back(line);
    // Once a line starting with "Error" is the telling line, later lines never replace it; until
    // then each non-blank standard-error line does, so the last one wins.
    if (run.error_prefix) {
        return;
    }
    if (tool_text_says_error(output.text)) {
        run.telling = line;
        run.error_prefix = true;
    } else if (output.error_stream && output.text.find_first_not_of(" \t") != std::string::npos) {
        run.telling = line;
    }
}

std::string TEST_OUTPUT::reason() const {
    if (m_error_seen) {
        return m_explained_by.empty() ? m_first_error : m_explained_by;
    }
    // Without an error message, runs are searched from the newest back; a failed run whose lines
    // were all blank or on standard output is passed over.
    for (auto run = m_runs.rbegin(); run != m_runs.rend(); ++run) {
        if (run->failed && !run->telling.empty()) {
            return run->telling;
        }
    }
    return "";
}

// Line filters over a program's output that several test programs compare with:
// the RESULT lines of a run and the statements of a trace interpretation.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The "RESULT ..." lines of khbench's output, in order.
inline std::vector<std::string> result_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RESULT ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The statements of a trace interpretation: every line but those telling where the
// pins are (a column of a table, a signal of a VCD file), which differ between inputs.
inline std::string trace_statements(const std::string& out) {
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" position is at column ") == std::string::npos &&
            line.find(" is the VCD signal ") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

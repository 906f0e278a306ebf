// SVF_TRACE_SOURCE (see svf_trace_source.h). Trace table lines of the usual shape,
// "b b b b", are decoded from their four characters; other spacings go through a
// small scanner; VCD files and CSV exports come from the trace tools' waveform reader.
#include "svf_trace_source.h"

#include <algorithm>
#include <cstring>

namespace {

// Bit positions of the pins in a sample's pins word: read_table_header maps table columns onto
// them, and next_edge reads TCK, TMS, TDI and TDO at these bits.
enum PIN : unsigned { PIN_TMS = 0, PIN_TCK = 1, PIN_TDI = 2, PIN_TDO = 3 };
// Header names in pin order; equal_no_case lowers only the header's token, so these must stay
// lower case.
constexpr const char* k_pin_names[4] = {"tms", "tck", "tdi", "tdo"};

// Strips blanks, tabs and carriage returns at both ends; a line holding nothing else gives an
// empty view.
std::string_view trimmed(std::string_view line) {
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

// Only `a` is folded to lower case, so `b` must already be lower case, as every k_pin_names entry
// is.
bool equal_no_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// Column bits of a sample line: four tokens 0 or 1 between blanks and tabs; -1 when
// the line is something else, -2 when it is blank.
int sample_columns(std::string_view line) {
    // Fast path for exactly "b b b b": a character below '0' wraps the unsigned difference to a
    // huge value, so the single OR test <= 1 rejects anything but 0 and 1. Example: "1 0 1 1"
    // gives 1 | 0<<1 | 1<<2 | 1<<3 = 13.
    if (line.size() == 7 && line[1] == ' ' && line[3] == ' ' && line[5] == ' ') {
        const unsigned b0 = static_cast<unsigned char>(line[0]) - '0';
        const unsigned b1 = static_cast<unsigned char>(line[2]) - '0';
        const unsigned b2 = static_cast<unsigned char>(line[4]) - '0';
        const unsigned b3 = static_cast<unsigned char>(line[6]) - '0';
        if ((b0 | b1 | b2 | b3) <= 1) {
            return static_cast<int>(b0 | b1 << 1 | b2 << 2 | b3 << 3);
        }
        return -1;
    }
    // Other spacings: each token must be one character 0 or 1 and column k lands in bit k; a
    // second character in a token, a fifth token or any other character gives -1.
    unsigned tokens = 0;
    unsigned value = 0;
    bool in_token = false;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            in_token = false;
            continue;
        }
        if ((c != '0' && c != '1') || in_token || tokens == 4) {
            return -1;
        }
        value |= static_cast<unsigned>(c == '1') << tokens++;
        in_token = true;
    }
    // A line of only blanks, tabs and carriage returns has no tokens and gives -2, which
    // next_sample skips; one to three tokens give -1.
    return tokens == 0 ? -2 : tokens == 4 ? static_cast<int>(value) : -1;
}

} // namespace

SVF_TRACE_SOURCE::SVF_TRACE_SOURCE(const std::string& path, const PGMD_JTAG_SIGNAL_NAMES& signals)
    : m_path(path), m_signals(signals) {}

SVF_TRACE_SOURCE::~SVF_TRACE_SOURCE() = default;

bool SVF_TRACE_SOURCE::fail(uint64_t line, const std::string& what) {
    if (m_error.empty()) {
        m_error = m_path + ":" + std::to_string(line) + ": " + what;
    }
    return false;
}

bool SVF_TRACE_SOURCE::open() {
    m_reader = std::make_unique<PGMD_JTAG_LINE_READER>(m_path);
    if (!m_reader->is_open()) {
        m_error = m_path + ": cannot be opened for reading: " + std::strerror(errno);
        return false;
    }
    std::string_view line;
    while (m_reader->next_line(line)) {
        const std::string_view text = trimmed(line);
        // Blank lines and lines starting with "META " are passed over before the first line that
        // decides the format.
        if (text.empty() || text.substr(0, 5) == "META ") {
            continue; // sigrok-cli writes META lines ahead of its exports
        }
        const PGMD_JTAG_TRACE_FORMAT format = pgmd_jtag_trace_format(text);
        if (format == PGMD_JTAG_TRACE_FORMAT::TABLE) {
            return read_table_header(text);
        }
        // The waveform reader takes over the line reader and is handed the deciding line as its
        // header, copied into a string first.
        const std::string first(text);
        m_waveform = std::make_unique<PGMD_JTAG_WAVEFORM_READER>(*m_reader, m_path, format, m_signals);
        if (!m_waveform->read_header(first)) {
            m_error = m_waveform->message();
            // Trailing line ends are dropped so error() keeps the one-line "FILE:LINE: what" form.
            while (!m_error.empty() && m_error.back() == '\n') {
                m_error.pop_back();
            }
            return false;
        }
        return true;
    }
    // Reached when nothing but blank and META lines came before the reader stopped, either at the
    // end or at an over-long line.
    if (m_reader->line_too_long()) {
        return fail(m_reader->line_number(),
                    "line longer than " + std::to_string(PGMD_JTAG_MAX_LINE_LENGTH) + " bytes");
    }
    return fail(m_reader->line_number(), "the trace holds no samples");
}

bool SVF_TRACE_SOURCE::read_table_header(std::string_view line) {
    const uint64_t number = m_reader->line_number();
    if (m_signals.named) {
        return fail(number, "signal names apply to VCD files and CSV exports; a trace table names its "
                            "columns in its first line");
    }
    std::string_view tokens[4];
    size_t count = 0;
    size_t position = 0;
    for (;;) {
        position = line.find_first_not_of(" \t", position);
        if (position == std::string_view::npos) {
            break;
        }
        // For the last token find_first_of returns npos; min clamps it to the line's end.
        const size_t end = std::min(line.find_first_of(" \t", position), line.size());
        // A fifth token sets count to 5, which skips the matching below, so every pin stays
        // unmatched and the header fails.
        if (count == 4) {
            count = 5;
            break;
        }
        tokens[count++] = line.substr(position, end - position);
        position = end;
    }
    int column_of_pin[4] = {-1, -1, -1, -1};
    // Each pin takes the first column whose token names it; a pin that no column names stays -1
    // and fails below.
    for (unsigned pin = 0; pin < 4 && count == 4; ++pin) {
        for (unsigned column = 0; column < 4; ++column) {
            if (equal_no_case(tokens[column], k_pin_names[pin]) && column_of_pin[pin] < 0) {
                column_of_pin[pin] = static_cast<int>(column);
            }
        }
    }
    for (unsigned pin = 0; pin < 4; ++pin) {
        for (unsigned other = 0; other < pin; ++other) {
            if (column_of_pin[pin] == column_of_pin[other]) {
                column_of_pin[pin] = -1;
            }
        }
        if (column_of_pin[pin] < 0) {
            return fail(number, "the first line must name the four columns TMS, TCK, TDI and TDO");
        }
    }
    // For each of the 16 patterns sample_columns can return, the pins word gets bit `pin` from
    // that pin's column. Example: header "TCK TMS TDO TDI" and line "1 0 0 1" give pattern 9; TCK
    // (column 0) and TDI (column 3) are set, so pins is 2 | 4 = 6.
    for (unsigned bits = 0; bits < 16; ++bits) {
        unsigned pins = 0;
        for (unsigned pin = 0; pin < 4; ++pin) {
            pins |= ((bits >> column_of_pin[pin]) & 1u) << pin;
        }
        m_pin_of_column[bits] = pins;
    }
    return true;
}

bool SVF_TRACE_SOURCE::next_sample(unsigned& pins) {
    // The first error sticks: once set, no more samples are handed out.
    if (!m_error.empty()) {
        return false;
    }
    if (m_waveform) {
        // The waveform reader sets m_line itself; false with an empty message is the end of the
        // trace.
        if (m_waveform->next_sample(pins, m_line)) {
            return true;
        }
        if (!m_waveform->message().empty()) {
            m_error = m_waveform->message();
            while (!m_error.empty() && m_error.back() == '\n') {
                m_error.pop_back();
            }
        }
        return false;
    }
    std::string_view line;
    while (m_reader->next_line(line)) {
        const int columns = sample_columns(line);
        if (columns == -2) {
            continue;
        }
        if (columns < 0) {
            return fail(m_reader->line_number(), "expected four values 0 or 1 (TMS, TCK, TDI and TDO)");
        }
        // m_line keeps the sample's line for errors that next_edge raises about it.
        pins = m_pin_of_column[columns];
        m_line = m_reader->line_number();
        return true;
    }
    // Out of lines: an over-long line and a read error are failures; otherwise the trace simply
    // ended and error() stays empty.
    if (m_reader->line_too_long()) {
        return fail(m_reader->line_number(),
                    "line longer than " + std::to_string(PGMD_JTAG_MAX_LINE_LENGTH) + " bytes");
    }
    if (m_reader->has_error()) {
        return fail(m_reader->line_number(), "the file cannot be read");
    }
    return false;
}

bool SVF_TRACE_SOURCE::next_edge(bool& tms, bool& tdi, bool& tdo) {
    unsigned pins = 0;
    while (next_sample(pins)) {
        // The first sample is compared with itself, so a trace that starts with TCK high does not
        // count as a rising edge.
        const unsigned previous = m_first ? pins : m_previous;
        m_first = false;
        m_previous = pins;
        // Only a sample pair going from TCK 0 to TCK 1 is an edge; every other sample just becomes
        // m_previous.
        if ((previous >> PIN_TCK & 1u) != 0 || (pins >> PIN_TCK & 1u) == 0) {
            continue;
        }
        if (((pins ^ previous) & (1u << PIN_TMS | 1u << PIN_TDI)) != 0) {
            return fail(m_line, "TMS or TDI changes at a rising edge of TCK");
        }
        tms = (pins >> PIN_TMS) & 1u;
        tdi = (pins >> PIN_TDI) & 1u;
        tdo = (previous >> PIN_TDO) & 1u;
        return true;
    }
    return false;
}

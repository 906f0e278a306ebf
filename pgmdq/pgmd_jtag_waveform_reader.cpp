// Waveform files as trace input (see pgmd_jtag_waveform_reader.h).
//
// VCD: the declarations are read as blank-separated tokens ($scope / $upscope keep a
// scope path, $var declares a signal, every other section is skipped to its $end)
// up to $enddefinitions; then each timestamp closes the group of value changes
// before it, which becomes a sample when it changed one of the four pins. Changes
// of other signals are skipped without being looked up, so files with many
// signals cost little more than the four.
//
// sigrok CSV: comment lines (";") and "META" lines are skipped, the "; Channels
// (n/m): A, B, ..." comment gives the channel names, the first other line is the
// label row when it is not made of values; every further line is a row of values.
#include "pgmd_jtag_waveform_reader.h"

#include "gen/gen.h"

#include <algorithm>
#include <charconv>

namespace {

// Pin index order used throughout: 0 tms, 1 tck, 2 tdi, 3 tdo. A sample packs each pin's level
// into bit `pin`, so TMS is bit 0 and TDO is bit 3.
constexpr size_t k_pin_count = 4;
constexpr const char* k_pin_words[k_pin_count] = {"tms", "tck", "tdi", "tdo"};
// Names listed in a message about a missing signal.
constexpr size_t k_listed_names = 12;
// Limits that keep a hostile file's declarations small.
constexpr size_t k_max_scope_depth = 64;
// Scope names and VCD identifiers longer than this are cut to this length, while a $var name
// longer than this is rejected.
constexpr size_t k_max_name_length = 4096;
// split_fields stores at most this many fields but still counts the rest, so a longer label row
// can be detected and refused.
constexpr size_t k_max_columns = 4096;

// ASCII-only lower-casing with no locale; bytes outside A–Z pass through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive equality. The sizes are compared first, so std::equal never reads past the end
// of b.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips blanks, tabs, CR and LF from both ends; an all-blank text gives an empty view. For
// example, "  tck \r" becomes "tck".
std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first `limit` comma-separated fields of a CSV line, trimmed, into `fields`;
// returns how many fields the line holds in all.
size_t split_fields(std::string_view line, std::vector<std::string_view>& fields,
                    size_t limit = k_max_columns) {
    // The count starts at 1, so a line without a comma is one field and an empty line is one empty
    // field. For example, "a, b,,c" gives "a", "b", "", "c" and returns 4. The stored views point
    // into `line`.
    fields.clear();
    for (size_t count = 1;; ++count) {
        const size_t comma = line.find(',');
        if (fields.size() < limit) {
            fields.push_back(trim(line.substr(0, comma)));
        }
        if (comma == std::string_view::npos) {
            return count;
        }
        line.remove_prefix(comma + 1);
    }
}

// A field that is a number (a value or a sample time), not a label.
bool is_number(std::string_view field) {
    // The whole field must parse as a double, so "0.125" counts as a number but "12s" does not,
    // because parsing stops at "s". An empty field is never a number.
    double value = 0;
    const auto result = std::from_chars(field.data(), field.data() + field.size(), value);
    return !field.empty() && result.ec == std::errc() && result.ptr == field.data() + field.size();
}

// At most twelve names are printed. When the list holds more, its thirteenth entry is printed as
// "...", whatever it holds. An empty list gives "none".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i <= k_listed_names; ++i) {
        text += (i == 0 ? "" : ", ") + (i == k_listed_names ? std::string("...") : names[i]);
    }
    return text.empty() ? "none" : text;
}

// "TMS", "TCK", "TDI" or "TDO".
std::string pin_label(size_t pin) {
    // Upper-cases by a fixed offset, which is correct only because every entry of k_pin_words is
    // lower-case letters.
    std::string label(k_pin_words[pin]);
    std::transform(label.begin(), label.end(), label.begin(),
                   [](char c) { return static_cast<char>(c - 'a' + 'A'); });
    return label;
}

} // namespace

PGMD_JTAG_TRACE_FORMAT pgmd_jtag_trace_format(std::string_view first_line) {
    // The format is judged from the first line alone. A leading '$' means VCD, and that test comes
    // first, so a VCD line holding a comma is still VCD. A leading ';' or any comma means a sigrok
    // CSV export; anything else, such as "TMS TCK TDI TDO", is a trace table.
    if (!first_line.empty() && first_line.front() == '$') {
        return PGMD_JTAG_TRACE_FORMAT::VCD;
    }
    if ((!first_line.empty() && first_line.front() == ';') ||
        first_line.find(',') != std::string_view::npos) {
        return PGMD_JTAG_TRACE_FORMAT::SIGROK_CSV;
    }
    return PGMD_JTAG_TRACE_FORMAT::TABLE;
}

bool PGMD_JTAG_SIGNAL_NAMES::parse(std::string_view text, std::string& reason) {
    // Items are split on commas; only the first '=' of an item splits PIN from NAME, and both
    // sides are trimmed. An empty item, including the single item of an empty text, fails. A pin
    // given twice also fails.
    bool given[k_pin_count] = {};
    std::vector<std::string_view> items;
    split_fields(text, items);
    for (const std::string_view item : items) {
        const size_t equals = item.find('=');
        const std::string_view pin = trim(item.substr(0, equals));
        const std::string_view name = equals == std::string_view::npos ? "" : trim(item.substr(equals + 1));
        size_t index = k_pin_count;
        for (size_t i = 0; i < k_pin_count; ++i) {
            if (same_text(pin, k_pin_words[i])) {
                index = i;
            }
        }
        if (index == k_pin_count || name.empty()) {
            reason = "'" + std::string(item) + "' is not PIN=NAME with PIN one of tck, tms, tdi, tdo";
            return false;
        }
        if (given[index]) {
            reason = std::string(k_pin_words[index]) + " is named twice";
            return false;
        }
        // Pins that no item names keep whatever names[] already held.
        given[index] = true;
        names[index] = std::string(name);
    }
    // `named` is set only after every item was accepted.
    named = true;
    return true;
}

PGMD_JTAG_WAVEFORM_READER::PGMD_JTAG_WAVEFORM_READER(PGMD_JTAG_LINE_READER& reader, const std::string& path,
                                                     PGMD_JTAG_TRACE_FORMAT format,
                                                     const PGMD_JTAG_SIGNAL_NAMES& signals)
    : m_reader(reader), m_path(path), m_format(format), m_signals(signals) {}

PGMD_JTAG_WAVEFORM_READER::~PGMD_JTAG_WAVEFORM_READER() = default;

bool PGMD_JTAG_WAVEFORM_READER::fail(const std::string& text, bool with_line) {
    // Builds "PATH:LINE: text" or "PATH: text" plus a newline, where LINE is the line of the last
    // token or row read. It always returns false, so callers can write `return fail(...)`.
    m_message = gen_escape_control_characters(
                    m_path + (with_line ? ":" + std::to_string(m_line_number) : "") + ": " + text) +
                "\n";
    return false;
}

bool PGMD_JTAG_WAVEFORM_READER::read_header(std::string_view first_line) {
    // The caller has already taken the first line from the reader, so the reader's current line
    // number is that line's.
    m_line_number = m_reader.line_number();
    m_first_line = first_line;
    if (m_format == PGMD_JTAG_TRACE_FORMAT::VCD) {
        // next_token tokenizes the saved first line before asking the reader for more.
        m_pending_first = true; // tokenized from m_first_line
        return read_vcd_header();
    }
    return read_csv_header(m_first_line);
}

bool PGMD_JTAG_WAVEFORM_READER::next_sample(unsigned& pins, uint64_t& line) {
    // Every format other than VCD takes the CSV path.
    return m_format == PGMD_JTAG_TRACE_FORMAT::VCD ? next_vcd_sample(pins, line)
                                                   : next_csv_sample(pins, line);
}

// ---------------------------------------------------------------------------
// VCD
// ---------------------------------------------------------------------------

bool PGMD_JTAG_WAVEFORM_READER::next_token(std::string_view& token) {
    // m_line holds the untokenized rest of the current line between calls, so a token never spans
    // two lines. Once m_line is exhausted, the saved first line is replayed once, then lines come
    // from the reader. At the end of the file, m_line is cleared and false is returned.
    for (;;) {
        const size_t start = m_line.find_first_not_of(" \t\r\n");
        if (start != std::string_view::npos) {
            m_line.remove_prefix(start);
            // find_first_of gives npos when the token runs to the end of the line; min turns that
            // into the line's size.
            const size_t end = std::min(m_line.find_first_of(" \t\r\n"), m_line.size());
            token = m_line.substr(0, end);
            m_line.remove_prefix(end);
            return true;
        }
        if (m_pending_first) {
            m_pending_first = false;
            m_line = m_first_line;
            continue;
        }
        if (!m_reader.next_line(m_line)) {
            m_line = {};
            return false;
        }
        m_line_number = m_reader.line_number();
    }
}

// Consumes tokens up to and including "$end"; false means the file ended first.
bool PGMD_JTAG_WAVEFORM_READER::skip_to_end() {
    std::string_view token;
    while (next_token(token)) {
        if (token == "$end") {
            return true;
        }
    }
    return false;
}

// Builds each signal's dotted path from the open scopes. For example, "$scope module top $end $var
// wire 1 ! tck $end" yields the path "top.tck" with id "!".
bool PGMD_JTAG_WAVEFORM_READER::read_vcd_header() {
    std::vector<std::string> scopes;
    VCD_SIGNAL found[k_pin_count];     // the signal of each pin (empty id: none yet)
    std::string conflict[k_pin_count]; // a second signal that fits a pin's name
    std::vector<std::string> listed;   // the first signals' paths, for a message
    size_t declared = 0;               // signals declared
    std::string_view token;
    while (next_token(token)) {
        if (token == "$enddefinitions") {
            if (!skip_to_end()) {
                return fail("the VCD ends inside its declarations");
            }
            if (declared > listed.size()) {
                listed.push_back("...");
            }
            return pick_vcd_signals(found, conflict, listed);
        }
        if (token == "$scope") {
            std::string_view kind;
            std::string_view name;
            if (!next_token(kind) || !next_token(name) || !skip_to_end()) {
                return fail("the VCD ends inside a $scope declaration");
            }
            // The depth is checked before pushing, so at most k_max_scope_depth scopes are ever
            // open.
            if (scopes.size() == k_max_scope_depth) {
                return fail("scopes nested deeper than " + std::to_string(k_max_scope_depth));
            }
            scopes.emplace_back(name.substr(0, k_max_name_length));
        } else if (token == "$upscope") {
            // An $upscope at the top level is tolerated rather than reported.
            if (!scopes.empty()) {
                scopes.pop_back();
            }
            if (!skip_to_end()) {
                return fail("the VCD ends inside an $upscope declaration");
            }
        } else if (token == "$var") {
            VCD_SIGNAL signal;
            if (!read_vcd_var(scopes, signal)) {
                return false;
            }
            ++declared;
            if (listed.size() < k_listed_names) {
                listed.push_back(signal.path);
            }
            for (size_t pin = 0; pin < k_pin_count; ++pin) {
                const std::string& wanted = m_signals.names[pin];
                // A wanted name containing '.' is compared with the full path, otherwise with the
                // bare name; both comparisons ignore case.
                if (!same_text(wanted.find('.') != std::string::npos ? signal.path : signal.name, wanted)) {
                    continue;
                }
                // A second declaration with the same id is the same signal and is not a conflict.
                // Only the first signal with a different id is kept as the conflict.
                if (found[pin].id.empty()) {
                    found[pin] = signal;
                } else if (found[pin].id != signal.id && conflict[pin].empty()) {
                    conflict[pin] = signal.path;
                }
            }
        } else if (!token.empty() && token.front() == '$') {
            if (!skip_to_end()) {
                return fail("the VCD ends inside its " + std::string(token.substr(0, 20)) + " section");
            }
        } else {
            // The message quotes at most 20 characters of the token.
            return fail("unexpected '" + std::string(token.substr(0, 20)) + "' among the VCD declarations");
        }
    }
    return fail("the VCD ends before $enddefinitions");
}

bool PGMD_JTAG_WAVEFORM_READER::read_vcd_var(const std::vector<std::string>& scopes, VCD_SIGNAL& signal) {
    std::string_view kind;
    std::string_view width;
    std::string_view id;
    // The expected layout is "$var KIND WIDTH ID NAME... $end". For example, "$var wire 1 # tms
    // $end" gives width 1, id "#" and name "tms".
    if (!next_token(kind) || !next_token(width) || !next_token(id)) {
        return fail("the VCD ends inside a $var declaration");
    }
    // The width must be a whole integer that uses every character of its token.
    const auto parsed = std::from_chars(width.data(), width.data() + width.size(), signal.width);
    if (parsed.ec != std::errc() || parsed.ptr != width.data() + width.size()) {
        return fail("a $var declaration without a width");
    }
    signal.id = id.substr(0, k_max_name_length);
    std::string_view token;
    while (next_token(token) && token != "$end") {
        if (signal.name.size() + token.size() > k_max_name_length) {
            return fail("a $var declaration with a name longer than " + std::to_string(k_max_name_length));
        }
        // Name tokens are joined without blanks, so "data [3:0]" becomes "data[3:0]".
        signal.name += token;
    }
    // If the file ended before "$end", token still holds an earlier non-$end token, or is empty
    // when no name token was read at all.
    if (token != "$end" || signal.name.empty()) {
        return fail("a $var declaration without a name or $end");
    }
    for (const std::string& scope : scopes) {
        signal.path += scope + ".";
    }
    signal.path += signal.name;
    return true;
}

bool PGMD_JTAG_WAVEFORM_READER::pick_vcd_signals(const VCD_SIGNAL (&found)[4],
                                                 const std::string (&conflict)[4],
                                                 const std::vector<std::string>& listed) {
    // Pins are checked in tms, tck, tdi, tdo order, and the first problem is reported for the file
    // as a whole, without a line number.
    for (size_t pin = 0; pin < k_pin_count; ++pin) {
        const std::string& wanted = m_signals.names[pin];
        if (found[pin].id.empty()) {
            return fail("no signal named '" + wanted + "' for " + k_pin_words[pin] +
                            " (signals: " + quoted_list(listed) + ")",
                        false);
        }
        if (!conflict[pin].empty()) {
            return fail("the signal name '" + wanted + "' fits both " + found[pin].path + " and " +
                            conflict[pin],
                        false);
        }
        if (found[pin].width != 1) {
            return fail("the signal " + found[pin].path + " is " + std::to_string(found[pin].width) +
                            " bits wide; a JTAG pin is 1 bit",
                        false);
        }
        m_pin_ids[pin] = found[pin].id;
        m_header_text +=
            pin_label(pin) + " is the VCD signal " + gen_escape_control_characters(found[pin].path) + "\n";
    }
    // The line where the declarations ended is the line of the first group of value changes.
    m_group_line = m_line_number;
    return true;
}

bool PGMD_JTAG_WAVEFORM_READER::next_vcd_sample(unsigned& pins, uint64_t& line) {
    std::string_view token;
    // m_values holds the current four pin levels. A "#" timestamp closes the group of changes
    // before it. That group becomes a sample only if it touched a pin and left levels different
    // from the last sample emitted.
    while (!m_at_end) {
        if (!next_token(token)) {
            m_at_end = true;
            break;
        }
        if (m_expect_id) {
            // A vector or real value is written as "bVALUE ID" or "rVALUE ID", so the token after
            // it is skipped.
            m_expect_id = false; // a vector or real value's identifier: not a pin
            continue;
        }
        // next_token never returns an empty token, so front() is safe.
        const char first = token.front();
        if (first == '#') {
            // For example, "1!" (tck) followed by "#20" emits the pins with bit 1 set. A later
            // group that only rewrites the same levels emits nothing.
            const bool emit = m_any_change && (!m_any_emitted || m_values != m_emitted);
            const uint64_t group_line = m_group_line;
            m_any_change = false;
            // The next group is reported at the line of this timestamp.
            m_group_line = m_line_number;
            if (emit) {
                m_emitted = m_values;
                m_any_emitted = true;
                pins = m_values;
                line = group_line;
                return true;
            }
        } else if (first == '0' || first == '1' || first == 'x' || first == 'X' || first == 'z' ||
                   first == 'Z') {
            const std::string_view id = token.substr(1);
            for (size_t pin = 0; pin < k_pin_count; ++pin) {
                if (id == m_pin_ids[pin]) {
                    // Only '1' sets the bit; x, X, z and Z all read as 0.
                    m_values = (m_values & ~(1u << pin)) | (first == '1' ? 1u << pin : 0u);
                    m_any_change = true;
                }
            }
        } else if (first == 'b' || first == 'B' || first == 'r' || first == 'R') {
            m_expect_id = true;
        } else if (token == "$comment") {
            if (!skip_to_end()) {
                m_at_end = true;
            }
        } else if (first != '$') {
            return fail("not a VCD value change: '" + std::string(token.substr(0, 20)) + "'");
        }
    }
    // Once the file has ended, the last open group is emitted once. m_any_change is cleared, so
    // later calls return false.
    if (m_any_change && (!m_any_emitted || m_values != m_emitted)) {
        m_any_change = false;
        m_emitted = m_values;
        m_any_emitted = true;
        pins = m_values;
        line = m_group_line;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// sigrok CSV export
// ---------------------------------------------------------------------------

bool PGMD_JTAG_WAVEFORM_READER::read_csv_header(std::string_view first_line) {
    // The names are taken after the colon. For example, "; Channels (4/4): TCK, TMS, TDI, TDO"
    // gives the four channel names in column order.
    static constexpr std::string_view k_channels = "; Channels";
    std::vector<std::string> channels; // from the "; Channels" comment
    std::string_view line = trim(first_line);
    for (;;) {
        if (line.substr(0, k_channels.size()) == k_channels) {
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                split_fields(line.substr(colon + 1), m_fields);
                channels.assign(m_fields.begin(), m_fields.end());
            }
        }
        // Blank lines, ";" comments and "META " lines are skipped. The "; Channels" test is made
        // before this check, on the trimmed line.
        if (!line.empty() && line.front() != ';' && line.substr(0, 5) != "META ") {
            break;
        }
        if (!m_reader.next_line(line)) {
            return fail("the CSV export holds no samples", false);
        }
        m_line_number = m_reader.line_number();
        line = trim(line);
    }
    // `line` is the label row, or the first row of values when the labels were left out.
    std::vector<std::string_view>& fields = m_fields;
    // m_columns is set only after this check, so it never exceeds k_max_columns.
    if (split_fields(line, fields) > k_max_columns) {
        return fail("more than " + std::to_string(k_max_columns) + " columns");
    }
    // The row counts as labels when any field is not a number.
    const bool labelled = !std::all_of(fields.begin(), fields.end(), is_number);
    std::vector<std::string> columns(fields.size());
    size_t next_channel = 0;
    // Without labels, a row of one more field than there are channels starts with the time.
    if (!labelled && fields.size() == channels.size() + 1) {
        for (size_t i = 1; i < fields.size(); ++i) {
            columns[i] = channels[i - 1];
        }
    } else {
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string_view label = labelled ? fields[i] : "logic";
            // Time, sample and trigger columns stay unnamed and never match a pin. "logic" columns
            // take the channel names in order. For example, "Time,logic,logic" with channels A, B
            // gives "", "A", "B".
            if (same_text(label, "time") || same_text(label, "samples") || same_text(label, "trigger")) {
                continue;
            }
            if (same_text(label, "logic")) {
                columns[i] = next_channel < channels.size() ? channels[next_channel] : "";
                ++next_channel;
            } else {
                columns[i] = label;
            }
        }
    }
    m_columns = fields.size();
    for (size_t pin = 0; pin < k_pin_count; ++pin) {
        // The first column whose name matches the pin's name, ignoring case, is used.
        const auto found = std::find_if(columns.begin(), columns.end(), [&](const std::string& column) {
            return same_text(column, m_signals.names[pin]);
        });
        if (found == columns.end()) {
            std::vector<std::string> names;
            for (const std::string& column : columns) {
                if (!column.empty()) {
                    names.push_back(column);
                }
            }
            return fail("no channel named '" + m_signals.names[pin] + "' for " + k_pin_words[pin] +
                            " (channels: " + quoted_list(names) + ")",
                        false);
        }
        m_pin_columns[pin] = static_cast<size_t>(found - columns.begin());
        // Column positions in this text count from 0.
        m_header_text +=
            pin_label(pin) + " position is at column " + std::to_string(m_pin_columns[pin]) + "\n";
    }
    // A first row of values is read again as the first sample.
    if (!labelled) {
        // The row is copied into its own string first because `line` may be a view of m_first_line
        // itself.
        std::string row(line);
        m_first_line = std::move(row);
        m_first_row_line = m_line_number;
        m_pending_first = true;
    }
    return true;
}

bool PGMD_JTAG_WAVEFORM_READER::next_csv_sample(unsigned& pins, uint64_t& line) {
    std::string_view text;
    // A row of values that served as the header is replayed first, at its own line number.
    if (m_pending_first) {
        m_pending_first = false;
        text = m_first_line;
        m_line_number = m_first_row_line;
    } else {
        do {
            if (!m_reader.next_line(text)) {
                return false;
            }
            m_line_number = m_reader.line_number();
            text = trim(text);
        } while (text.empty() || text.front() == ';' || text.substr(0, 5) == "META ");
    }
    const std::vector<std::string_view>& fields = m_fields;
    // Only m_columns fields are stored, but all fields are counted, so extra or missing values are
    // reported.
    const size_t count = split_fields(text, m_fields, m_columns);
    if (count != m_columns) {
        return fail("expected " + std::to_string(m_columns) + " values separated by commas, found " +
                    std::to_string(count));
    }
    pins = 0;
    for (size_t pin = 0; pin < k_pin_count; ++pin) {
        const std::string_view value = fields[m_pin_columns[pin]];
        // After trimming, only the exact texts "0" and "1" are accepted.
        if (value != "0" && value != "1") {
            return fail(std::string("expected 0 or 1 for ") + k_pin_words[pin] + ", found '" +
                        std::string(value.substr(0, 20)) + "'");
        }
        pins |= static_cast<unsigned>(value == "1") << pin;
    }
    line = m_line_number;
    return true;
}

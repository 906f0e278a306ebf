// PGMD_JTAG_EXTRACTOR: trace interpreter, debug-port annotator and raw-vector
// extractor.
//
// Trace interpretation streams the file in blocks (PGMD_JTAG_LINE_READER): the
// first non-blank line names the columns, every further one is a sample of four
// 0/1 values. Runs of lines of the usual shape, "b b b b", are decoded in place
// in the reader's block, eight bytes at a time, and their rising edges that
// print nothing are taken in the same loop; other lines come one by one from
// the reader: a small byte scanner takes other spacings, and anything else (the
// header, bad values) goes through the trimming and tokenizing path, which also
// produces the error texts, so every path reads a line identically. The
// in-place loop hands each edge that prints, warns or fails to the general edge
// code. At each rising TCK edge the TAP state machine
// advances with TMS; Shift-DR / Shift-IR bits collect in PGMD_JTAG_SCAN_BITS
// accumulators (any length, linear time) and are printed as SDR / SIR at
// Update-DR / Update-IR, Run-Test/Idle stretches as RUNTEST, resets as STATE.
// Printed text gathers in m_output and is written to standard output in large
// pieces and whenever a public call ends.
//
// Hostile input stays cheap: a line longer than PGMD_JTAG_MAX_LINE_LENGTH ends
// the run with "FILE:LINE: line longer than ..." (the reader never gathers
// more), and a bad sample's echo cuts each token to a readable length and shows
// control characters escaped. Whatever ends a run on its input also leaves
// "FILE:LINE: problem" (the line as an editor counts it) for the front end to
// show beside the printed messages, which count lines their own way.
//
// Debug-port annotation keeps its instruction and access-port selection in a
// process-wide record that is never reset, so it carries from one trace to the
// next. Raw extraction reads the tagged debug lines back, checks that every
// recorded state follows from the one before (from the start state, Test-Logic-
// Reset unless the caller names another, for the first) and packs the TMS and
// TDI bits LSB first.
#include "pgmd_jtag_extractor.h"

#include "pgmd_jtag_line_reader.h"
#include "pgmd_jtag_scan_bits.h"

#include "fio/fio.h"
#include "gen/gen.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

using enum PGMD_JTAG_STATE;

const std::string_view PGMD_JTAG_STATE_NAME_LIST[PGMD_JTAG_STATE_COUNT] = {
    "RST", "RTI", "DR",  "CDR", "SDR",  "E1DR", "PDR",  "E2DR",
    "UDR", "IR",  "CIR", "SIR", "E1IR", "PIR",  "E2IR", "UIR"};
const std::string_view PGMD_JTAG_DEBUG_KEYWORD = " *** PGMD JTAG DEBUG *** ";
const DWORD PGMD_JTAG_DEBUG_KEYWORD_LENGTH = static_cast<DWORD>(PGMD_JTAG_DEBUG_KEYWORD.size());
const std::string_view PGMD_JTAG_WARNING_PREFIX = " !!! Warning !!! ";

namespace {

// Next state on a rising TCK edge, indexed by [state][tms].
constexpr PGMD_JTAG_STATE k_next_state[PGMD_JTAG_STATE_COUNT][2] = {
    {RTI, RST}, {RTI, DR},  {CDR, IR},   {SDR, E1DR}, {SDR, E1DR}, {PDR, UDR},  {PDR, E2DR}, {SDR, UDR},
    {RTI, DR},  {CIR, RST}, {SIR, E1IR}, {SIR, E1IR}, {PIR, UIR},  {PIR, E2IR}, {SIR, UIR},  {RTI, DR},
};

// Whether a rising edge from [state] with [tms] prints nothing: it enters no
// reset and no Update state and leaves no Run-Test/Idle stretch, so it only
// moves the TAP, collects a Shift bit or counts an idle cycle.
constexpr auto k_silent_edge = [] {
    std::array<std::array<bool, 2>, PGMD_JTAG_STATE_COUNT> silent{};
    for (DWORD state = 0; state < PGMD_JTAG_STATE_COUNT; ++state) {
        for (unsigned tms = 0; tms < 2; ++tms) {
            const PGMD_JTAG_STATE next = k_next_state[state][tms];
            silent[state][tms] = next != RST && next != UDR && next != UIR &&
                                 (static_cast<PGMD_JTAG_STATE>(state) != RTI || next == RTI);
        }
    }
    return silent;
}();

// Debug-port selection, shared by every extractor for the life of the process.
struct DEBUG_PORT_TRACKING {
    bool abort = false;            // ABORT instruction selected
    bool dpacc = false;            // DPACC instruction selected
    bool apacc = false;            // APACC instruction selected
    bool idcode = false;           // IDCODE instruction selected
    bool bypass = false;           // BYPASS instruction selected
    DWORD access_port = PGMD_NONE; // access port chosen by the last SELECT write
    DWORD bank = PGMD_NONE;        // access-port register bank chosen by the last SELECT write
};
DEBUG_PORT_TRACKING g_debug_port;

constexpr DWORD k_ir_abort = 8;
constexpr DWORD k_ir_dpacc = 10;
constexpr DWORD k_ir_apacc = 11;
constexpr DWORD k_ir_idcode = 14;
constexpr DWORD k_ir_bypass = 15;
constexpr DWORD k_ir_length = 4;
constexpr DWORD k_access_length = 35;
constexpr DWORD k_idcode_length = 32;
constexpr DWORD k_select_register = 2;
constexpr uint64_t k_ack_ok_fault = 2;

constexpr const char* k_dpacc_names[4] = {"unknown register", "DP CSW register", "SELECT register",
                                          "RDBUF register"};
constexpr const char* k_apacc_bank0_names[4] = {"Port CSW", "TAR", "unknown", "DRW"};
constexpr const char* k_apacc_bank15_names[4] = {"unknown", "unknown", "unknown", "IDR"};

constexpr size_t k_output_flush_size = 1 << 16;
// Characters of a token that a bad-sample message echoes.
constexpr size_t k_echoed_token_length = 20;

// Pins, in the order of the columns table and of the header search.
enum PIN : unsigned { PIN_TMS = 0, PIN_TCK = 1, PIN_TDI = 2, PIN_TDO = 3, PIN_COUNT = 4 };
constexpr const char* k_pin_names[PIN_COUNT] = {"tms", "tck", "tdi", "tdo"};
constexpr const char* k_column_texts[PIN_COUNT] = {"TMS position is at column ", "TCK position is at column ",
                                                   "TDI position is at column ",
                                                   "TDO position is at column "};

constexpr unsigned pin_bit(PIN pin) {
    return 1u << pin;
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// ASCII comparison without regard to case.
bool equal_no_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

void append_number(std::string& out, uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

// Decodes the usual sample line, "b b b b\n" (each b 0 or 1, single blanks),
// from the eight bytes at `p` taken as one little-endian word: `bits` gets
// token p's value at bit p. False for any other eight bytes.
inline bool decode_sample_word(const char* p, unsigned& bits) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    if constexpr (std::endian::native == std::endian::big) {
        uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) {
            swapped = (swapped << 8) | ((word >> (8 * i)) & 0xFF);
        }
        word = swapped;
    }
    constexpr uint64_t k_all_zero = 0x0A30203020302030;   // "0 0 0 0\n"
    constexpr uint64_t k_value_bits = 0x0001000100010001; // the low bit of each value byte
    const uint64_t difference = word ^ k_all_zero;
    if ((difference & ~k_value_bits) != 0) {
        return false;
    }
    bits = static_cast<unsigned>((difference | (difference >> 15) | (difference >> 30) | (difference >> 45)) &
                                 0xF);
    return true;
}

enum class LINE_SHAPE { SAMPLE, EMPTY, OTHER };

// Decodes a line made only of blanks, tabs and four single-character 0/1
// tokens; `bits` gets token p's value at bit p. Lines of any other shape are
// OTHER and go to the general path.
inline LINE_SHAPE scan_sample_line(std::string_view line, unsigned& bits) {
    if (line.size() == 7 && line[1] == ' ' && line[3] == ' ' && line[5] == ' ') {
        const unsigned b0 = static_cast<unsigned char>(line[0]) - '0';
        const unsigned b1 = static_cast<unsigned char>(line[2]) - '0';
        const unsigned b2 = static_cast<unsigned char>(line[4]) - '0';
        const unsigned b3 = static_cast<unsigned char>(line[6]) - '0';
        if ((b0 | b1 | b2 | b3) <= 1) {
            bits = b0 | (b1 << 1) | (b2 << 2) | (b3 << 3);
            return LINE_SHAPE::SAMPLE;
        }
        return LINE_SHAPE::OTHER;
    }
    unsigned tokens = 0;
    unsigned value = 0;
    bool in_token = false;
    for (const char c : line) {
        if (c == ' ' || c == '\t') {
            in_token = false;
            continue;
        }
        if ((c != '0' && c != '1') || in_token || tokens == PIN_COUNT) {
            return LINE_SHAPE::OTHER;
        }
        value |= static_cast<unsigned>(c == '1') << tokens;
        ++tokens;
        in_token = true;
    }
    if (tokens == 0) {
        return LINE_SHAPE::EMPTY;
    }
    if (tokens != PIN_COUNT) {
        return LINE_SHAPE::OTHER;
    }
    bits = value;
    return LINE_SHAPE::SAMPLE;
}

// "FILE:LINE: line longer than N bytes" for a reader stopped at an overlong line.
std::string overlong_line_text(const std::string& input, uint64_t line_number) {
    std::string text = input + ":";
    append_number(text, line_number);
    text += ": line longer than ";
    append_number(text, PGMD_JTAG_MAX_LINE_LENGTH);
    text += " bytes\n";
    return text;
}

bool is_bit_token(std::string_view token) {
    return token == "0" || token == "1";
}

} // namespace

// The first tokens of a line, split at blanks, tabs and newlines (a run of
// them counts as one), and how many tokens the line holds in all. Only the
// first few are kept, so a long line of tokens costs no memory.
struct PGMD_JTAG_LINE_TOKENS {
    static constexpr size_t KEPT = 4;

    explicit PGMD_JTAG_LINE_TOKENS(std::string_view line) {
        size_t position = 0;
        for (;;) {
            position = line.find_first_not_of(" \t\n", position);
            if (position == std::string_view::npos) {
                return;
            }
            size_t end = line.find_first_of(" \t\n", position);
            end = end == std::string_view::npos ? line.size() : end;
            if (m_count < KEPT) {
                m_tokens[m_count] = line.substr(position, end - position);
            }
            ++m_count;
            position = end;
        }
    }
    size_t size() const { return m_count; }
    // Token i, for i below both size() and KEPT.
    std::string_view operator[](size_t i) const { return m_tokens[i]; }

private:
    size_t m_count = 0;              // tokens of the line
    std::string_view m_tokens[KEPT]; // the first KEPT of them
};

namespace {

// Column-order bits of a tokenized sample line; false unless it is four 0/1 tokens.
bool sample_bits(const PGMD_JTAG_LINE_TOKENS& tokens, unsigned& bits) {
    if (tokens.size() != PIN_COUNT) {
        return false;
    }
    bits = 0;
    for (unsigned i = 0; i < PIN_COUNT; ++i) {
        if (!is_bit_token(tokens[i])) {
            return false;
        }
        bits |= static_cast<unsigned>(tokens[i] == "1") << i;
    }
    return true;
}

} // namespace

// Interpretation state of one trace: lives for one interprete_input call.
struct PGMD_JTAG_EXTRACTOR::TRACE_CONTEXT {
    std::string input;        // the trace file
    uint64_t line_number = 0; // current counted line (header = 0)
    uint64_t file_line = 0;   // line of the file (from 1) of the current sample, kept for messages
    DWORD KEYWORD_INDEX[PIN_COUNT] = {PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE}; // column of each pin
    unsigned pin_of_column[16] = {};                 // column-order sample bits -> pin-order bits
    unsigned previous = 0;                           // previous sample, pin-order bits
    PGMD_JTAG_SCAN_BITS dr_tdi;                      // Shift-DR bits in
    PGMD_JTAG_SCAN_BITS dr_tdo;                      // Shift-DR bits out
    PGMD_JTAG_SCAN_BITS ir_tdi;                      // Shift-IR bits in
    uint64_t idle_count = 0;                         // edges spent in Run-Test/Idle
    bool pending_reset = false;                      // a reset held from the start still has to be printed
    std::string debug_prefix[PGMD_JTAG_STATE_COUNT]; // keyword and state name of each tagged line
    std::string text;                                // statement being assembled
};

class PGMD_JTAG_EXTRACTOR::OUTPUT_GUARD {
public:
    explicit OUTPUT_GUARD(PGMD_JTAG_EXTRACTOR& extractor) : m_extractor(extractor) {}
    ~OUTPUT_GUARD() { m_extractor.flush_output(); }
    OUTPUT_GUARD(const OUTPUT_GUARD&) = delete;
    OUTPUT_GUARD& operator=(const OUTPUT_GUARD&) = delete;

private:
    PGMD_JTAG_EXTRACTOR& m_extractor; // extractor whose text is written out
};

PGMD_JTAG_EXTRACTOR::PGMD_JTAG_EXTRACTOR()
    : m_debug(false), m_armcs_dp(false), m_ctdo(false), m_no_warning(false), m_current_state(PGMD_MAX_STATE) {
}

PGMD_JTAG_EXTRACTOR::~PGMD_JTAG_EXTRACTOR() = default;

void PGMD_JTAG_EXTRACTOR::print(std::string_view text) {
    m_output.append(text);
    if (m_output.size() >= k_output_flush_size) {
        flush_output();
    }
}

bool PGMD_JTAG_EXTRACTOR::fail_at(const std::string& input, uint64_t line, const std::string& problem) {
    std::string text = input;
    if (line != 0) {
        text += ':';
        append_number(text, line);
    }
    m_last_error = gen_escape_control_characters(text + ": " + problem);
    return false;
}

void PGMD_JTAG_EXTRACTOR::flush_output() {
    if (!m_output.empty()) {
        std::fwrite(m_output.data(), 1, m_output.size(), stdout);
        m_output.clear();
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// State names and the TAP state machine
// ---------------------------------------------------------------------------

bool PGMD_JTAG_EXTRACTOR::check_jtag_state_name(std::string name) {
    OUTPUT_GUARD guard(*this);
    for (const std::string_view state_name : PGMD_JTAG_STATE_NAME_LIST) {
        if (equal_no_case(name, state_name)) {
            return true;
        }
    }
    std::string text = "Invalid JTAG State\n   Valid JTAG State:";
    for (DWORD i = 0; i < PGMD_JTAG_STATE_COUNT; ++i) {
        if (i == 0 || i == 8) {
            text += "\n\t\t";
        }
        text += PGMD_JTAG_STATE_NAME_LIST[i];
        text += "  ";
    }
    text += "\n";
    print(text);
    return false;
}

PGMD_JTAG_STATE PGMD_JTAG_EXTRACTOR::get_state_from_string(std::string name) {
    for (DWORD i = 0; i < PGMD_JTAG_STATE_COUNT; ++i) {
        if (equal_no_case(name, PGMD_JTAG_STATE_NAME_LIST[i])) {
            return static_cast<PGMD_JTAG_STATE>(i);
        }
    }
    return PGMD_MAX_STATE;
}

PGMD_JTAG_STATE PGMD_JTAG_EXTRACTOR::get_next_state(bool tms) {
    if (m_current_state >= PGMD_MAX_STATE) {
        PGMD_INTERNAL_ERROR("Invalid current state");
    }
    return k_next_state[static_cast<DWORD>(m_current_state)][tms ? 1 : 0];
}

bool PGMD_JTAG_EXTRACTOR::get_next_state_move_value(PGMD_JTAG_STATE next_state) {
    if (m_current_state >= PGMD_MAX_STATE) {
        PGMD_INTERNAL_ERROR("Invalid current state");
    }
    if (get_next_state(true) == next_state) {
        return true;
    }
    PGMD_ASSERT(get_next_state(false) == next_state);
    return false;
}

// ---------------------------------------------------------------------------
// Trace interpretation
// ---------------------------------------------------------------------------

bool PGMD_JTAG_EXTRACTOR::check_jtag_signal_names(std::string signals) {
    OUTPUT_GUARD guard(*this);
    PGMD_JTAG_SIGNAL_NAMES names;
    std::string reason;
    if (signals.empty() || names.parse(signals, reason)) {
        return true;
    }
    print("Invalid signal names: " + reason + "\n   Expected: tck=NAME,tms=NAME,tdi=NAME,tdo=NAME\n");
    return false;
}

bool PGMD_JTAG_EXTRACTOR::extract_jtag_info(std::string input, std::string start_state, std::string options) {
    return extract_jtag_info(std::move(input), std::move(start_state), std::move(options), "");
}

bool PGMD_JTAG_EXTRACTOR::extract_jtag_info(std::string input, std::string start_state, std::string options,
                                            std::string signals) {
    OUTPUT_GUARD guard(*this);
    m_last_error.clear();
    m_signals = PGMD_JTAG_SIGNAL_NAMES();
    std::string reason;
    if (!signals.empty() && !m_signals.parse(signals, reason)) {
        PGMD_INTERNAL_ERROR("check_jtag_signal_names(signals)");
    }
    m_debug = options.find("debug") != std::string::npos;
    m_armcs_dp = options.find("armcs-dp") != std::string::npos;
    m_ctdo = options.find("ctdo") != std::string::npos;
    m_no_warning = options.find("no_warning") != std::string::npos;
    if (start_state.empty()) {
        start_state = "RST";
    }
    m_current_state = get_state_from_string(start_state);
    if (!(m_current_state >= RST && m_current_state < PGMD_MAX_STATE)) {
        PGMD_INTERNAL_ERROR("m_current_state >= RST && m_current_state < PGMD_MAX_STATE");
    }
    try {
        return interprete_input(input);
    } catch (const std::bad_alloc&) {
        PGMD_INTERNAL_ERROR("Not enough memory");
    }
}

bool PGMD_JTAG_EXTRACTOR::interprete_input(std::string input) {
    PGMD_ASSERT(FIO_FILE_SYSTEM::exists(input.c_str()));
    PGMD_JTAG_LINE_READER reader(input);
    bool ok = reader.is_open() || fail_at(input, 0, "cannot be opened");
    TRACE_CONTEXT context;
    context.input = input;
    context.pending_reset = m_current_state == RST;
    for (DWORD i = 0; i < PGMD_JTAG_STATE_COUNT; ++i) {
        context.debug_prefix[i] =
            std::string(PGMD_JTAG_DEBUG_KEYWORD) + std::string(PGMD_JTAG_STATE_NAME_LIST[i]) + " ";
    }
    std::string_view line;
    while (ok) {
        // After the header, runs of usual sample lines are decoded in place.
        if (context.line_number != 0 && !(ok = interprete_sample_run(context, reader))) {
            break;
        }
        if (!reader.next_line(line)) {
            break;
        }
        context.file_line = reader.line_number();
        unsigned bits = 0;
        LINE_SHAPE shape = LINE_SHAPE::OTHER;
        if (context.line_number != 0) {
            shape = scan_sample_line(line, bits);
        }
        if (shape == LINE_SHAPE::EMPTY) {
            continue;
        }
        if (shape == LINE_SHAPE::SAMPLE) {
            ok = interprete_sample(context, context.pin_of_column[bits]);
        } else {
            std::string text(line);
            gen_remove_leading_and_trailing_white_spaces(text);
            if (text.empty()) {
                continue;
            }
            const PGMD_JTAG_LINE_TOKENS tokens(text);
            if (context.line_number == 0) {
                if (text.rfind("META ", 0) == 0) {
                    continue; // what sigrok-cli writes ahead of its exports
                }
                const PGMD_JTAG_TRACE_FORMAT format = pgmd_jtag_trace_format(text);
                if (format != PGMD_JTAG_TRACE_FORMAT::TABLE) {
                    ok = interprete_waveform(context, reader, input, format, text);
                    break;
                }
                ok = interprete_header(context, tokens);
            } else if (sample_bits(tokens, bits)) {
                ok = interprete_sample(context, context.pin_of_column[bits]);
            } else {
                ok = interprete_bad_sample(context, tokens);
            }
        }
        ++context.line_number;
    }
    if (reader.line_too_long()) {
        print(overlong_line_text(input, reader.line_number()));
        ok = fail_at(input, reader.line_number(),
                     "line longer than " + std::to_string(PGMD_JTAG_MAX_LINE_LENGTH) + " bytes");
    }
    if (reader.has_error()) {
        ok = fail_at(input, 0, "read error");
    }
    if (ok && m_current_state == RTI) {
        print_runtest(context);
    }
    return ok;
}

bool PGMD_JTAG_EXTRACTOR::interprete_waveform(TRACE_CONTEXT& context, PGMD_JTAG_LINE_READER& reader,
                                              const std::string& input, PGMD_JTAG_TRACE_FORMAT format,
                                              std::string_view first_line) {
    PGMD_JTAG_WAVEFORM_READER waveform(reader, input, format, m_signals);
    if (!waveform.read_header(first_line)) {
        print(waveform.message());
        m_last_error = waveform.message().substr(0, waveform.message().size() - 1);
        return false;
    }
    print(waveform.header_text());
    bool ok = true;
    bool first = true;
    unsigned pins = 0;
    uint64_t line = 0;
    while (ok && waveform.next_sample(pins, line)) {
        // Messages quote the file's own line numbers, which never make a sample look like
        // the first of a trace table: the first sample is set up here.
        context.line_number = line;
        context.file_line = line;
        if (first) {
            context.previous = pins;
            first = false;
        }
        ok = interprete_sample(context, pins);
    }
    if (ok && !waveform.message().empty()) {
        print(waveform.message());
        m_last_error = waveform.message().substr(0, waveform.message().size() - 1);
        ok = false;
    }
    return ok;
}

bool PGMD_JTAG_EXTRACTOR::interprete_header(TRACE_CONTEXT& context, const PGMD_JTAG_LINE_TOKENS& tokens) {
    if (m_signals.named) {
        print("Signal names apply to VCD files and CSV exports; a trace table names its columns in its "
              "first line\n");
        return fail_at(context.input, context.file_line,
                       "signal names apply to VCD files and CSV exports; this trace table names its columns "
                       "in this line");
    }
    bool ok = tokens.size() == PIN_COUNT;
    for (DWORD i = 0; ok && i < PIN_COUNT; ++i) {
        for (DWORD k = 0; k < PIN_COUNT; ++k) {
            if (equal_no_case(tokens[k], k_pin_names[i])) {
                context.KEYWORD_INDEX[i] = k;
                break;
            }
        }
        ok = context.KEYWORD_INDEX[i] != PGMD_NONE;
    }
    if (!ok) {
        print("Expected string for first line contains keywords from\n\t\"TMS TCK TDI TDO\"\n");
        return fail_at(context.input, context.file_line,
                       "the first non-blank line must name the four columns TMS, TCK, TDI and TDO (any "
                       "order, any case)");
    }
    const DWORD(&KEYWORD_INDEX)[PIN_COUNT] = context.KEYWORD_INDEX;
    for (DWORD i = 0; i < PIN_COUNT; ++i) {
        PGMD_ASSERT(KEYWORD_INDEX[i] < 4);
        for (DWORD k = i + 1; k < PIN_COUNT; ++k) {
            PGMD_ASSERT(KEYWORD_INDEX[i] != KEYWORD_INDEX[k]);
        }
    }
    for (unsigned bits = 0; bits < 16; ++bits) {
        unsigned pins = 0;
        for (DWORD i = 0; i < PIN_COUNT; ++i) {
            if ((bits >> KEYWORD_INDEX[i]) & 1) {
                pins |= pin_bit(static_cast<PIN>(i));
            }
        }
        context.pin_of_column[bits] = pins;
    }
    std::string text;
    for (DWORD i = 0; i < PIN_COUNT; ++i) {
        text += k_column_texts[i];
        append_number(text, KEYWORD_INDEX[i]);
        text += '\n';
    }
    print(text);
    return true;
}

bool PGMD_JTAG_EXTRACTOR::interprete_bad_sample(TRACE_CONTEXT& context, const PGMD_JTAG_LINE_TOKENS& tokens) {
    // The echo escapes control characters, so that a line of the file never acts on the terminal.
    std::string echo;
    for (size_t i = 0; i < tokens.size() && i < PIN_COUNT; ++i) {
        echo += ' ';
        if (tokens[i].size() <= k_echoed_token_length) {
            echo += gen_escape_control_characters(tokens[i]);
        } else {
            echo += gen_escape_control_characters(tokens[i].substr(0, k_echoed_token_length));
            echo += "...";
        }
    }
    std::string text = "Expected tms, tck, tdi and tdo are \"0\" or \"1\"\n";
    append_number(text, tokens.size());
    text += echo;
    text += '\n';
    print(text);
    std::string count;
    append_number(count, tokens.size());
    return fail_at(context.input, context.file_line,
                   "a sample must be four values, each 0 or 1; this line has " + count + ":" + echo);
}

bool PGMD_JTAG_EXTRACTOR::interprete_sample_run(TRACE_CONTEXT& context, PGMD_JTAG_LINE_READER& reader) {
    const std::string_view block = reader.buffered();
    const char* const begin = block.data();
    const char* const end = begin + block.size();
    const char* position = begin;
    // The loop keeps the line, the previous sample and the TAP state in locals.
    // A rising edge that prints nothing (silent, TCK the only pin that changed,
    // no debug lines) is taken here; any other goes to interprete_edge.
    const bool take_silent_edges = !m_debug;
    uint64_t line_number = context.line_number;
    unsigned previous = context.previous;
    PGMD_JTAG_STATE state = m_current_state;
    bool ok = true;
    unsigned bits = 0;
    for (; end - position >= 8 && decode_sample_word(position, bits); position += 8, ++line_number) {
        const unsigned pins = context.pin_of_column[bits];
        const unsigned before = line_number == 1 ? pins : previous; // the first sample is no edge
        previous = pins;
        if ((before & pin_bit(PIN_TCK)) != 0 || (pins & pin_bit(PIN_TCK)) == 0) {
            continue;
        }
        const unsigned tms = (pins >> PIN_TMS) & 1;
        const DWORD from = static_cast<DWORD>(state);
        if (take_silent_edges && (pins ^ before) == pin_bit(PIN_TCK) && k_silent_edge[from][tms]) {
            const bool tdi = (pins & pin_bit(PIN_TDI)) != 0;
            if (state == SDR) {
                context.dr_tdi.append(tdi);
                context.dr_tdo.append((pins & pin_bit(PIN_TDO)) != 0);
            } else if (state == SIR) {
                context.ir_tdi.append(tdi);
            }
            state = k_next_state[from][tms];
            context.idle_count += state == RTI;
            continue;
        }
        context.line_number = line_number;
        context.file_line = reader.line_number() + static_cast<uint64_t>(position - begin) / 8 + 1;
        m_current_state = state;
        ok = interprete_edge(context, pins, before);
        state = m_current_state;
        if (!ok) {
            position += 8;
            ++line_number;
            break;
        }
    }
    context.line_number = line_number;
    context.previous = previous;
    m_current_state = state;
    reader.consume_lines(static_cast<size_t>(position - begin), static_cast<uint64_t>(position - begin) / 8);
    return ok;
}

bool PGMD_JTAG_EXTRACTOR::interprete_sample(TRACE_CONTEXT& context, unsigned pins) {
    if (context.line_number == 1) {
        context.previous = pins;
    }
    const unsigned previous = context.previous;
    context.previous = pins;
    if ((previous & pin_bit(PIN_TCK)) != 0 || (pins & pin_bit(PIN_TCK)) == 0) {
        return true;
    }
    return interprete_edge(context, pins, previous);
}

bool PGMD_JTAG_EXTRACTOR::interprete_edge(TRACE_CONTEXT& context, unsigned pins, unsigned previous) {
    const unsigned changed = pins ^ previous;
    if ((changed & (pin_bit(PIN_TMS) | pin_bit(PIN_TDI))) != 0) {
        std::string& text = context.text;
        text = "Line ";
        append_number(text, context.line_number);
        text += ": expect TMS and TDI to be stable at rising edge of TCK\n";
        print(text);
        return fail_at(context.input, context.file_line,
                       std::string((changed & pin_bit(PIN_TMS)) != 0 ? "TMS" : "TDI") +
                           " changes at a rising edge of TCK; it must be stable there");
    }
    const bool tms = (pins & pin_bit(PIN_TMS)) != 0;
    const bool tdi = (pins & pin_bit(PIN_TDI)) != 0;
    const bool tdo = ((m_ctdo ? pins : previous) & pin_bit(PIN_TDO)) != 0;
    if ((changed & pin_bit(PIN_TDO)) != 0 && !m_no_warning) {
        std::string& text = context.text;
        text = PGMD_JTAG_WARNING_PREFIX;
        text += "Line ";
        append_number(text, context.line_number);
        text += ": expect TDO to be stable at rising edge of TCK, will used ";
        text += m_ctdo ? "cuurent TDO value\n" : "previous TDO value\n";
        print(text);
    }
    const PGMD_JTAG_STATE before = m_current_state;
    m_current_state = get_next_state(tms);
    if (m_debug) {
        std::string& text = context.text;
        text = context.debug_prefix[static_cast<DWORD>(m_current_state)];
        text += tdi ? '1' : '0';
        text += ' ';
        text += tdo ? '1' : '0';
        text += '\n';
        print(text);
    }
    if (m_current_state == RST && (before != RST || context.pending_reset)) {
        print("STATE (RESET);\n");
        context.pending_reset = false;
    } else if (m_current_state == UDR && context.dr_tdi.count() > 0) {
        print_scan(context, false);
    } else if (m_current_state == UIR && context.ir_tdi.count() > 0) {
        print_scan(context, true);
    } else if (before == SDR) {
        context.dr_tdi.append(tdi);
        context.dr_tdo.append(tdo);
    } else if (before == SIR) {
        context.ir_tdi.append(tdi);
    }
    if (m_current_state == RTI) {
        ++context.idle_count;
    } else if (before == RTI) {
        print_runtest(context);
        context.idle_count = 0;
    }
    return true;
}

void PGMD_JTAG_EXTRACTOR::print_scan(TRACE_CONTEXT& context, bool is_ir) {
    PGMD_JTAG_SCAN_BITS& tdi = is_ir ? context.ir_tdi : context.dr_tdi;
    const uint64_t count = tdi.count();
    // Built in place in the output buffer: a long scan's hex text is not copied.
    std::string& text = m_output;
    text += is_ir ? "SIR " : "SDR ";
    append_number(text, count);
    text += " TDI (";
    tdi.append_hex(text);
    text += ")";
    uint64_t tdo_low = 0;
    if (!is_ir) {
        text += "  TDO (";
        context.dr_tdo.append_hex(text);
        text += ")";
        tdo_low = context.dr_tdo.low_word();
    }
    print(";");
    // Only the 4-, 32- and 35-bit lengths are decoded, so longer scans pass a
    // saturated count and their first 64 bits.
    const DWORD short_count = static_cast<DWORD>(std::min<uint64_t>(count, PGMD_NONE));
    interprete_specific_jtag_signal(is_ir, short_count, tdi.low_word(), tdo_low);
    tdi.clear();
    if (!is_ir) {
        context.dr_tdo.clear();
    }
}

void PGMD_JTAG_EXTRACTOR::print_runtest(TRACE_CONTEXT& context) {
    std::string& text = context.text;
    text = "RUNTEST IDLE ";
    append_number(text, context.idle_count);
    text += " TCK;\n";
    print(text);
}

// ---------------------------------------------------------------------------
// Debug-port annotation
// ---------------------------------------------------------------------------

void PGMD_JTAG_EXTRACTOR::interprete_specific_jtag_signal(bool is_ir, DWORD count, uint64_t tdi,
                                                          uint64_t tdo) {
    DEBUG_PORT_TRACKING& port = g_debug_port;
    if (!m_armcs_dp) {
        print("\n");
        return;
    }
    if (is_ir) {
        if (count != k_ir_length) {
            print("\n");
            return;
        }
        port.abort = tdi == k_ir_abort;
        port.dpacc = tdi == k_ir_dpacc;
        port.apacc = tdi == k_ir_apacc;
        port.idcode = tdi == k_ir_idcode;
        port.bypass = tdi == k_ir_bypass;
        const char* name = port.abort    ? "Abort IR\n"
                           : port.dpacc  ? "DPACC IR\n"
                           : port.apacc  ? "APACC IR\n"
                           : port.idcode ? "IDCODE IR\n"
                           : port.bypass ? "BYPASS IR\n"
                                         : "UNKNOWN IR\n";
        print("\t\t\t\t\t! Issued ");
        print(name);
        return;
    }
    const bool is_read = (tdi & 1) != 0;
    const DWORD address = static_cast<DWORD>((tdi >> 1) & 3);
    const uint64_t data_in = (tdi >> 3) & 0xFFFFFFFF;
    const uint64_t data_out = (tdo >> 3) & 0xFFFFFFFF;
    const char* status = (tdo & 7) == k_ack_ok_fault ? "1" : "0";
    std::string text;
    if (port.dpacc && count == k_access_length) {
        bool selected = false;
        if (address == k_select_register && !is_read) {
            port.access_port = static_cast<DWORD>((data_in >> 24) & 0xFF);
            port.bank = static_cast<DWORD>((data_in >> 4) & 0xF);
            selected = true;
        }
        text = "\t! ";
        text += is_read ? "Read from " : "Write to ";
        text += k_dpacc_names[address];
        text += " with a scan-in " + convert_to_hex_string(data_in, 8, true);
        text += ", status is ";
        text += status;
        text += ", scan-out " + convert_to_hex_string(data_out, 8, true);
        if (selected) {
            text += "\n\t\t\t\t\t\t! Select Port ";
            append_number(text, port.access_port);
            text += " and Bank ";
            append_number(text, port.bank);
        }
        text += "\n";
    } else if (port.apacc && count == k_access_length) {
        const char* name = "unknown";
        if (port.access_port == 0 && port.bank == 0) {
            name = k_apacc_bank0_names[address];
        } else if (port.access_port == 0 && port.bank == 15) {
            name = k_apacc_bank15_names[address];
        }
        text = "\t! ";
        text += is_read ? "Read from " : "Write to ";
        text += name;
        text += " register with scan-in " + convert_to_hex_string(data_in, 8, true);
        text += ", status is ";
        text += status;
        text += ", scan-out " + convert_to_hex_string(data_out, 8, true);
        text += "\n";
    } else if (port.idcode && count == k_idcode_length) {
        text = "\t\t! This is device IDCODE\n";
    } else {
        text = "\n";
    }
    print(text);
}

// ---------------------------------------------------------------------------
// Raw vector extraction
// ---------------------------------------------------------------------------

unsigned long PGMD_JTAG_EXTRACTOR::extract_raw_jtag(std::string input, BYTE** tms, BYTE** tdi) {
    return extract_raw_jtag(std::move(input), "", tms, tdi);
}

unsigned long PGMD_JTAG_EXTRACTOR::extract_raw_jtag(std::string input, std::string start_state, BYTE** tms,
                                                    BYTE** tdi) {
    OUTPUT_GUARD guard(*this);
    m_last_error.clear();
    PGMD_ASSERT(tms != NULL && tdi != NULL);
    PGMD_ASSERT(FIO_FILE_SYSTEM::exists(input.c_str()) && *tms == NULL && *tdi == NULL);
    const PGMD_JTAG_STATE start = start_state.empty() ? RST : get_state_from_string(start_state);
    if (!(start >= RST && start < PGMD_MAX_STATE)) {
        PGMD_INTERNAL_ERROR("start >= RST && start < PGMD_MAX_STATE");
    }
    try {
        return extract_raw_jtag_vectors(input, start, tms, tdi);
    } catch (const std::bad_alloc&) {
        PGMD_INTERNAL_ERROR("Not enough memory");
    }
}

unsigned long PGMD_JTAG_EXTRACTOR::extract_raw_jtag_vectors(const std::string& input, PGMD_JTAG_STATE start,
                                                            BYTE** tms, BYTE** tdi) {
    PGMD_JTAG_LINE_READER reader(input);
    bool ok = reader.is_open() || fail_at(input, 0, "cannot be opened");
    // The bit vectors are packed while reading; the walk from the start state
    // checks that every recorded state can follow the one before.
    std::vector<BYTE> tms_bits;
    std::vector<BYTE> tdi_bits;
    uint64_t count = 0;
    uint64_t unreachable_line = 0;      // tagged line (from 1) whose state cannot follow, 0 when none
    uint64_t unreachable_file_line = 0; // its line in the file
    PGMD_JTAG_STATE unreachable_from = RST;
    PGMD_JTAG_STATE unreachable_state = RST;
    const PGMD_JTAG_STATE saved_state = m_current_state;
    m_current_state = start;
    std::string_view line;
    while (ok && reader.next_line(line)) {
        if (line.empty() || line.substr(0, PGMD_JTAG_DEBUG_KEYWORD_LENGTH) != PGMD_JTAG_DEBUG_KEYWORD) {
            continue;
        }
        const PGMD_JTAG_LINE_TOKENS tokens(line.substr(PGMD_JTAG_DEBUG_KEYWORD_LENGTH));
        const PGMD_JTAG_STATE state =
            tokens.size() == 3 ? get_state_from_string(std::string(tokens[0])) : PGMD_MAX_STATE;
        if (state == PGMD_MAX_STATE || !is_bit_token(tokens[1]) || !is_bit_token(tokens[2])) {
            print("JTAG Debug Keyword error: state bool bool\n");
            ok = fail_at(input, reader.line_number(),
                         "a tagged line holds a TAP state name and two bits, TDI and TDO");
            break;
        }
        ++count;
        if (unreachable_line != 0) {
            continue;
        }
        if (get_next_state(true) != state && get_next_state(false) != state) {
            unreachable_line = count;
            unreachable_file_line = reader.line_number();
            unreachable_from = m_current_state;
            unreachable_state = state;
            continue;
        }
        if ((count - 1) % 8 == 0) {
            tms_bits.push_back(0);
            tdi_bits.push_back(0);
        }
        const BYTE mask = static_cast<BYTE>(1u << ((count - 1) % 8));
        if (get_next_state_move_value(state)) {
            tms_bits.back() |= mask;
        }
        if (tokens[1] == "1") {
            tdi_bits.back() |= mask;
        }
        m_current_state = state;
    }
    if (reader.line_too_long()) {
        print(overlong_line_text(input, reader.line_number()));
        ok = fail_at(input, reader.line_number(),
                     "line longer than " + std::to_string(PGMD_JTAG_MAX_LINE_LENGTH) + " bytes");
    }
    if (reader.has_error()) {
        ok = fail_at(input, 0, "read error");
    }
    if (!ok || count == 0 || unreachable_line != 0) {
        m_current_state = saved_state;
        if (ok && count == 0) {
            print("Unable extract any raw JTAG\n");
            fail_at(input, 0,
                    "no tagged debug lines (\"" + std::string(PGMD_JTAG_DEBUG_KEYWORD.substr(1)) +
                        "STATE TDI TDO\", as 'trace' prints them with the option debug)");
        } else if (ok) {
            std::string text = "Unable extract raw JTAG: tagged line ";
            append_number(text, unreachable_line);
            text += " names state ";
            text += PGMD_JTAG_STATE_NAME_LIST[static_cast<DWORD>(unreachable_state)];
            text += ", which cannot follow ";
            text += PGMD_JTAG_STATE_NAME_LIST[static_cast<DWORD>(unreachable_from)];
            if (unreachable_line == 1) {
                text += start == RST ? " (Test-Logic-Reset)" : " (the start state)";
            }
            text += " in one TCK cycle\n";
            print(text);
            text.pop_back();
            fail_at(input, unreachable_file_line, text.substr(text.find("tagged line ")));
        }
        return 0;
    }
    PGMD_ASSERT(tms_bits.size() == tdi_bits.size());
    std::unique_ptr<BYTE[]> tms_array(new BYTE[tms_bits.size()]);
    std::unique_ptr<BYTE[]> tdi_array(new BYTE[tdi_bits.size()]);
    std::copy(tms_bits.begin(), tms_bits.end(), tms_array.get());
    std::copy(tdi_bits.begin(), tdi_bits.end(), tdi_array.get());
    *tms = tms_array.release();
    *tdi = tdi_array.release();
    return static_cast<unsigned long>(count);
}

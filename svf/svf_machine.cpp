// SVF_MACHINE: statement semantics and the stream (see svf_machine.h). The stream is
// two zeroed bit vectors of k_stream_bits cycles; a statement appends its path and
// shift cycles to them, and flush() hands them to the target, copies the TDO that
// compared scans asked for, and zeroes what was used. A compared scan is flushed at
// once and its header, scan and trailer are compared with their masks; a mismatch is
// reported with the expected, read and mask values in SVF's hex (most significant
// digit first), a window around the first difference for long scans.
#include "svf_machine.h"

#include "tpc/tpc_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The stream's buffers are capped at bytes_of(k_stream_bits), which is 524288 bytes. Every append
// flushes first when m_length has reached this cap, so no buffer index ever goes past it.
constexpr uint64_t k_stream_bits = uint64_t(1) << 22; // cycles sent to the cable in one go, at most
// This is 64 hex digits, that is 256 bits. A value with more digits is shown as a window of 256
// bits around its first difference.
constexpr uint64_t k_hex_shown = 64;                  // digits of a value shown whole in a mismatch report

// Rounds up to whole bytes: 10 bits take 2 bytes, and 0 bits take 0 bytes.
uint64_t bytes_of(uint64_t bits) {
    return (bits + 7) / 8;
}

// Hex digits (most significant first) of `count` bits of `bits` from bit `offset`.
std::string hex_text(const std::vector<uint8_t>& bits, uint64_t offset, uint64_t count) {
    std::string text;
    // Digit d holds bits 4d to 4d+3 counted from `offset`. Bits at or past `count` read as 0, so
    // the top digit of a 10-bit value (3 digits) carries only 2 bits.
    const uint64_t digits = (count + 3) / 4;
    text.reserve(digits);
    // Counts d down from the highest digit, so the text starts with the most significant digit, as
    // SVF writes it.
    for (uint64_t d = digits; d-- > 0;) {
        unsigned value = 0;
        for (unsigned b = 0; b < 4; ++b) {
            const uint64_t bit = d * 4 + b;
            if (bit < count && tpc_get_bit(bits.data(), offset + bit)) {
                value |= 1u << b;
            }
        }
        text += "0123456789ABCDEF"[value];
    }
    return text;
}

// The first bit below `count` where `read` and `expected` differ under `mask`; `count` when none.
uint64_t first_difference(const std::vector<uint8_t>& read, const std::vector<uint8_t>& expected,
                          const std::vector<uint8_t>& mask, uint64_t count) {
    // Whole bytes are compared first. The last count % 8 bits are checked one by one, so bits past
    // `count` in the final byte are ignored. For example, with count 13, byte 0 is compared whole
    // and bits 8 to 12 singly.
    const uint64_t whole = count / 8;
    for (uint64_t i = 0; i < whole; ++i) {
        const unsigned difference = (read[i] ^ expected[i]) & mask[i];
        if (difference != 0) {
            // Here `difference` is nonzero, which __builtin_ctz needs, and the result is its
            // lowest set bit.
            return i * 8 + static_cast<uint64_t>(__builtin_ctz(difference));
        }
    }
    for (uint64_t bit = whole * 8; bit < count; ++bit) {
        if (tpc_get_bit(mask.data(), bit) &&
            tpc_get_bit(read.data(), bit) != tpc_get_bit(expected.data(), bit)) {
            return bit;
        }
    }
    return count;
}

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

} // namespace

SVF_MACHINE::SVF_MACHINE(SVF_TARGET* target, const SVF_READER& reader, const SVF_PLAY_SETTINGS& settings)
    : m_target(target), m_reader(reader), m_settings(settings) {}

// Only TMS and TDI grow here; TDO is sized in flush(). The size is max(needed, twice the current
// size), capped at the stream maximum, so from empty the sizes go 1, 2, 4 and so on. resize fills
// with 0, which keeps the rule that every byte past the stream's cycles is zero.
void SVF_MACHINE::grow_stream(uint64_t cycles) {
    // The stream grows with what a file needs, doubling up to k_stream_bits.
    const size_t needed = static_cast<size_t>(bytes_of(cycles));
    if (needed > m_tms.size()) {
        const size_t size = std::min<size_t>(std::max(needed, 2 * m_tms.size()), bytes_of(k_stream_bits));
        m_tms.resize(size, 0);
        m_tdi.resize(size, 0);
    }
}

// The four header and trailer defaults get lengths and known TDI but no TDO compare. Every SIR and
// SDR then wraps itself in them, while scan_statement ignores the file's own zero-length HIR, HDR,
// TIR and TDR. In a check pass all the lengths are 0, so each TDI vector is empty.
void SVF_MACHINE::set_device_padding(const SVF_DEVICE_PADDING& padding) {
    m_device_mode = true;
    const uint64_t lengths[] = {padding.header_ir, padding.header_dr, padding.trailer_ir, padding.trailer_dr};
    const KIND kinds[] = {K_HIR, K_HDR, K_TIR, K_TDR};
    for (int i = 0; i < 4; ++i) {
        SCAN_DEFAULTS& defaults = m_defaults[kinds[i]];
        defaults.length = lengths[i];
        defaults.tdi_known = true;
        // Instruction registers of the other devices take BYPASS (all ones), their bypass registers a 0.
        const bool ones = kinds[i] == K_HIR || kinds[i] == K_TIR;
        defaults.tdi.assign(bytes_of(lengths[i]), ones ? 0xFF : 0x00);
        defaults.compare = false;
    }
}

// Stores the outcome and sends a "FILE:LINE: " message. It always returns false, so a caller can
// end with `return fail(...)`.
bool SVF_MACHINE::fail(SVF_RESULT result, uint64_t line, const std::string& what) {
    m_result = result;
    if (m_settings.message) {
        m_settings.message(m_reader.where(line) + what);
    }
    return false;
}

void SVF_MACHINE::note(const SVF_STATEMENT& statement, const std::string& what) {
    if (m_notes && m_settings.message) {
        m_settings.message(m_reader.where(statement.line) + "note: " + what);
    }
}

// Checking m_result here catches a bench failure from a step that could not return it, such as
// append_tms after a failed flush.
bool SVF_MACHINE::execute(SVF_STATEMENT& statement) {
    m_line = statement.line;
    return dispatch(statement) && m_result != SVF_RESULT::BENCH_ERROR;
}

bool SVF_MACHINE::dispatch(SVF_STATEMENT& statement) {
    switch (statement.command) {
    case SVF_COMMAND::SIR:
        return scan_statement(statement, K_SIR);
    case SVF_COMMAND::SDR:
        return scan_statement(statement, K_SDR);
    case SVF_COMMAND::HIR:
        return scan_statement(statement, K_HIR);
    case SVF_COMMAND::HDR:
        return scan_statement(statement, K_HDR);
    case SVF_COMMAND::TIR:
        return scan_statement(statement, K_TIR);
    case SVF_COMMAND::TDR:
        return scan_statement(statement, K_TDR);
    case SVF_COMMAND::ENDIR:
        m_end_ir = statement.states.front();
        return true;
    case SVF_COMMAND::ENDDR:
        m_end_dr = statement.states.front();
        return true;
    case SVF_COMMAND::STATE:
        return state_statement(statement);
    case SVF_COMMAND::RUNTEST:
        return runtest_statement(statement);
    case SVF_COMMAND::FREQUENCY: {
        // A FREQUENCY with no value gives 0 and is never noted. m_frequency_noted starts at -1, so
        // the first valued FREQUENCY is always noted, and after that only a change is. The TCK
        // itself is never changed.
        const double wanted = statement.has_frequency ? statement.frequency : 0;
        if (wanted != m_frequency_noted && statement.has_frequency) {
            m_frequency_noted = wanted;
            const std::string cable = m_settings.cable_text.empty() ? "the cable" : m_settings.cable_text;
            const uint32_t tck = m_settings.cable_tck_hz;
            // The note warns only when the cable runs faster than the file asks. A tck of 0 means
            // the rate is not known.
            if (tck != 0 && tck > wanted) {
                note(statement, "FREQUENCY " + number_text(wanted) + " HZ is below the " +
                                    std::to_string(tck) + " Hz that " + cable +
                                    " runs at; its TCK is set in the JTAG server's configuration (tck_hz)");
            } else {
                note(statement, "FREQUENCY " + number_text(wanted) + " HZ noted: " + cable +
                                    " keeps the TCK the JTAG server sets" +
                                    (tck != 0 ? " (" + std::to_string(tck) + " Hz)" : std::string()));
            }
        }
        return true;
    }
    case SVF_COMMAND::TRST:
        // TRST ON is noted at most once per machine; any other TRST value is accepted silently.
        if (statement.trst == SVF_TRST::ON && !m_trst_noted) {
            m_trst_noted = true;
            note(statement,
                 "TRST ON ignored: " +
                     (m_settings.cable_text.empty() ? std::string("the cable") : m_settings.cable_text) +
                     " has no TRST pin (STATE RESET resets the TAPs through TMS)");
        }
        return true;
    case SVF_COMMAND::PIO:
    case SVF_COMMAND::PIOMAP:
        // Falls out of the switch to the "not supported" failure below.
        break; // refused by the reader
    }
    return fail(SVF_RESULT::INVALID_FILE, statement.line,
                std::string(svf_command_name(statement.command)) + " is not supported");
}

bool SVF_MACHINE::scan_statement(SVF_STATEMENT& statement, KIND kind) {
    const char* name = svf_command_name(statement.command);
    const bool header_or_trailer = kind != K_SIR && kind != K_SDR;
    // With --device, a zero-length header or trailer statement is accepted and changes nothing.
    // Any nonzero length is refused, because set_device_padding owns those defaults.
    if (header_or_trailer && m_device_mode) {
        if (statement.length != 0) {
            return fail(SVF_RESULT::INVALID_FILE, statement.line,
                        std::string(name) + " " + std::to_string(statement.length) +
                            ": --device makes the header and trailer scans itself (BYPASS for the other "
                            "devices); play a file with headers or trailers of its own without --device");
        }
        return true;
    }
    SCAN_DEFAULTS& defaults = m_defaults[kind];
    const uint64_t length = statement.length;
    // A new length forgets the TDI, so it must be given again. MASK and SMASK reset to all ones
    // only when there is a target; the check pass skips these buffers to stay in constant memory.
    if (length != defaults.length) {
        defaults.length = length;
        defaults.tdi_known = false;
        if (m_target) {
            defaults.mask.assign(bytes_of(length), 0xFF);
            defaults.smask.assign(bytes_of(length), 0xFF);
        }
    }
    // Swapping takes the statement's bits rather than copying them, so the statement's TDI is left
    // with the old contents.
    if (statement.tdi.given) {
        defaults.tdi.swap(statement.tdi.bits);
        defaults.tdi_known = true;
    } else if (!defaults.tdi_known && length != 0) {
        return fail(SVF_RESULT::INVALID_FILE, statement.line,
                    std::string(name) + " " + std::to_string(length) + " gives no TDI, and no " + name +
                        " of " + std::to_string(length) + " bits before it gives one to carry over");
    }
    if (statement.mask.given) {
        defaults.mask.swap(statement.mask.bits);
    }
    if (statement.smask.given) {
        defaults.smask.swap(statement.smask.bits);
    }
    // Headers and trailers are only stored here, and they are shifted with the next SIR or SDR.
    // Whether they compare follows only whether this statement gave TDO.
    if (header_or_trailer) {
        defaults.compare = statement.tdo.given;
        if (statement.tdo.given) {
            defaults.tdo.swap(statement.tdo.bits);
        }
        defaults.line = statement.line;
        return true;
    }
    return shift_scan(statement, kind);
}

bool SVF_MACHINE::shift_scan(SVF_STATEMENT& statement, KIND kind) {
    const bool ir = kind == K_SIR;
    SCAN_DEFAULTS* parts[3] = {&m_defaults[ir ? K_HIR : K_HDR], &m_defaults[kind],
                               &m_defaults[ir ? K_TIR : K_TDR]};
    // For example, HIR 10 + SIR 10 + TIR 20 gives a 40-bit shift, and that total is checked
    // against the limit.
    const uint64_t total = parts[0]->length + parts[1]->length + parts[2]->length;
    if (total > k_svf_max_scan_bits) {
        return fail(SVF_RESULT::INVALID_FILE, statement.line,
                    std::string(svf_command_name(statement.command)) + " " +
                        std::to_string(statement.length) + ": with its header and trailer " +
                        std::to_string(total) + " bits, longer than the " +
                        std::to_string(k_svf_max_scan_bits) + " bits a scan may have");
    }
    if (total == 0) {
        return true; // a scan of no bits moves nothing
    }
    // The middle part compares only when this statement gave TDO. The header and trailer compare
    // by what their own statements left.
    const bool compared[3] = {parts[0]->compare, statement.tdo.given, parts[2]->compare};
    move_to(ir ? TPC_TAP_SIR : TPC_TAP_SDR);
    uint64_t left = total;
    for (int p = 0; p < 3; ++p) {
        const uint64_t length = parts[p]->length;
        if (length == 0) {
            continue;
        }
        // `left` reaches 0 at the last nonempty part, so that part's final bit is shifted with TMS
        // high. If the trailer is empty, the scan part is last.
        left -= length;
        std::vector<uint8_t>* capture = nullptr;
        if (compared[p] && m_target) {
            m_read[p].assign(bytes_of(length), 0);
            capture = &m_read[p];
        }
        if (!append_shift(m_target ? parts[p]->tdi.data() : nullptr, length, left == 0, capture)) {
            return false;
        }
    }
    // The last bit's TMS high has moved the TAP to Exit1, and the shortest path to ENDIR or ENDDR
    // starts from there.
    m_state = ir ? TPC_TAP_E1IR : TPC_TAP_E1DR;
    move_to(ir ? m_end_ir : m_end_dr);
    // Without a compare, the cycles stay in the stream for a later flush. With one, the stream is
    // clocked now so that m_read is filled and a mismatch is tied to this statement.
    if (!m_target || !(compared[0] || compared[1] || compared[2])) {
        return true;
    }
    if (!flush()) {
        return false;
    }
    bool stop = false;
    for (int p = 0; p < 3; ++p) {
        if (!compared[p]) {
            continue;
        }
        const uint64_t length = parts[p]->length;
        // The middle part's mask is this statement's MASK or the one carried over for its length.
        const std::vector<uint8_t>& expected = p == 1 ? statement.tdo.bits : parts[p]->tdo;
        const std::vector<uint8_t>& mask = parts[p]->mask;
        const uint64_t first = first_difference(m_read[p], expected, mask, length);
        if (first == length) {
            continue;
        }
        ++m_mismatches;
        m_result = SVF_RESULT::MISMATCH;
        // With keep_going off, every part of this scan is still reported before the play stops.
        // MISMATCH stays in m_result either way.
        stop = !m_settings.keep_going;
        if (!m_settings.message) {
            continue;
        }
        const char* const part_names[3] = {ir ? "HIR" : "HDR", "", ir ? "TIR" : "TDR"};
        std::string title = m_reader.where(statement.line) + "TDO mismatch";
        if (p != 1) {
            title += std::string(" in the ") + (p == 0 ? "header" : "trailer") + " bits (" + part_names[p] +
                     " of line " + std::to_string(parts[p]->line) + ")";
        }
        m_settings.message(title);
        uint64_t from = 0;
        uint64_t count = length;
        // For long values, the window starts 128 bits before the first difference's digit
        // boundary. It is clamped to 0 and to the last digit's start. For example, with length
        // 1000 and first 500, from is 372 and count is 256, which puts the difference mid-window.
        if ((length + 3) / 4 > k_hex_shown) {
            from = std::min(first / 4 * 4 >= k_hex_shown * 2 ? first / 4 * 4 - k_hex_shown * 2 : 0,
                            (length - 1) / 4 * 4);
            count = std::min(length - from, k_hex_shown * 4);
            m_settings.message("  bits " + std::to_string(from) + " to " + std::to_string(from + count - 1) +
                               " of " + std::to_string(length) + " (the first difference is bit " +
                               std::to_string(first) + ")");
        }
        m_settings.message("  expected " + hex_text(expected, from, count));
        m_settings.message("  read     " + hex_text(m_read[p], from, count));
        m_settings.message("  mask     " + hex_text(mask, from, count));
    }
    return !stop;
}

bool SVF_MACHINE::state_statement(const SVF_STATEMENT& statement) {
    if (statement.states.size() == 1) {
        move_to(statement.states.front());
        return true;
    }
    // An explicit path: every state must follow the one before in one TCK.
    TPC_TAP_STATE state = m_state;
    // Each step must be reachable with a single TMS value; tpc_tap_next_state tries low first,
    // then high.
    for (const TPC_TAP_STATE next : statement.states) {
        bool tms = false;
        if (tpc_tap_next_state(state, false) == next) {
            tms = false;
        } else if (tpc_tap_next_state(state, true) == next) {
            tms = true;
        } else {
            return fail(SVF_RESULT::INVALID_FILE, statement.line,
                        std::string("STATE: ") + svf_state_name(next) + " cannot follow " +
                            svf_state_name(state) + " in one TCK");
        }
        append_tms(tms);
        state = next;
    }
    m_state = state;
    return true;
}

bool SVF_MACHINE::runtest_statement(const SVF_STATEMENT& statement) {
    // Counts in SCK are refused, while counts in TCK and times are played.
    if (statement.has_count && statement.system_clock) {
        return fail(SVF_RESULT::INVALID_FILE, statement.line,
                    "RUNTEST: counts of the system clock (SCK) cannot be played: the bench's cables have no "
                    "system clock (give TCK or a time in SEC)");
    }
    // A run state also becomes the end state, unless the same statement gives an end state.
    if (statement.has_run_state) {
        m_run_state = statement.run_state;
        m_run_end = statement.run_state;
    }
    if (statement.has_end_state) {
        m_run_end = statement.end_state;
    }
    move_to(m_run_state);
    // TMS is high only when the run state is Test-Logic-Reset, because TMS low there would leave
    // for Run-Test/Idle. Other run states hold with TMS low, and the stream's zeros need no fill.
    if (statement.has_count && !append_constant(statement.run_count, m_run_state == TPC_TAP_RST)) {
        return false;
    }
    if (statement.has_min_time && m_target) {
        double wait = statement.min_time;
        if (statement.has_count && m_settings.cable_tck_hz != 0) {
            // Subtracts the time the counted cycles take at the cable's TCK. For example, 10000
            // cycles at 1 MHz take 0.01 s, so MIN 0.01 SEC leaves no extra wait.
            wait -= static_cast<double>(statement.run_count) / m_settings.cable_tck_hz;
        }
        if (wait > 0) {
            // The stream goes out first, so that the wait follows the cycles already built.
            if (!flush()) {
                return false;
            }
            m_target->wait(wait);
        }
    }
    move_to(m_run_end);
    return true;
}

bool SVF_MACHINE::finish() {
    return flush();
}

void SVF_MACHINE::move_to(TPC_TAP_STATE state) {
    // Bit i of path.tms is TMS in cycle i. m_state is updated even without a target, so the check
    // pass follows the states.
    const TPC_TAP_PATH path = tpc_tap_path(m_state, state);
    for (unsigned i = 0; i < path.cycles; ++i) {
        append_tms((path.tms >> i) & 1u);
    }
    m_state = state;
}

void SVF_MACHINE::append_tms(bool tms) {
    if (!m_target) {
        return;
    }
    if (m_length == k_stream_bits && !flush()) {
        // Flushes a full stream before adding a bit. The TDI of a TMS-only cycle stays 0 from the
        // zeroed stream.
        return; // the failure is in m_result; the statement's caller sees it after the statement
    }
    grow_stream(m_length + 1);
    tpc_put_bit(m_tms.data(), m_length, tms);
    ++m_length;
}

bool SVF_MACHINE::append_constant(uint64_t count, bool tms) {
    if (!m_target) {
        return true;
    }
    while (count > 0) {
        if (m_length == k_stream_bits && !flush()) {
            return false;
        }
        // Each piece fills the stream at most to its cap. TMS-low cycles need no write, because
        // the stream is kept zeroed.
        const uint64_t piece = std::min(count, k_stream_bits - m_length);
        grow_stream(m_length + piece);
        if (tms) {
            tpc_fill_bits(m_tms.data(), m_length, piece, true);
        }
        m_length += piece;
        count -= piece;
    }
    // Also catches a bench error left by an earlier append_tms, which could not return it.
    return m_result != SVF_RESULT::BENCH_ERROR;
}

bool SVF_MACHINE::append_shift(const uint8_t* tdi, uint64_t count, bool last, std::vector<uint8_t>* capture) {
    if (!m_target) {
        return true;
    }
    uint64_t done = 0;
    while (done < count) {
        if (m_length == k_stream_bits && !flush()) {
            return false;
        }
        const uint64_t piece = std::min(count - done, k_stream_bits - m_length);
        grow_stream(m_length + piece);
        if (tdi) {
            tpc_copy_bits(m_tdi.data(), m_length, tdi, done, piece);
        }
        if (capture) {
            // A scan spread over several flushes gets one capture per piece, and each is copied by
            // the flush that clocks it. For example, a 5,000,000-bit shift into an empty stream
            // goes out as 4194304 bits, a flush, then 805696 bits.
            m_captures.push_back(CAPTURE{m_length, capture, done, piece});
        }
        m_length += piece;
        done += piece;
    }
    if (last && count > 0) {
        // The piece just added is still in the stream, so cycle m_length - 1 is the scan's last
        // bit.
        tpc_put_bit(m_tms.data(), m_length - 1, true);
    }
    return m_result != SVF_RESULT::BENCH_ERROR;
}

bool SVF_MACHINE::flush() {
    // An empty stream or check pass clocks nothing. It only reports whether a bench error has
    // already happened.
    if (!m_target || m_length == 0) {
        return m_result != SVF_RESULT::BENCH_ERROR;
    }
    if (m_result == SVF_RESULT::BENCH_ERROR) {
        return false;
    }
    uint8_t* tdo = nullptr;
    // TDO is read from the cable only when some capture wants it.
    if (!m_captures.empty()) {
        m_tdo.assign(bytes_of(m_length), 0);
        tdo = m_tdo.data();
    }
    const bool clocked = m_target->clock(m_tms.data(), m_tdi.data(), m_length, tdo);
    if (clocked) {
        m_cycles += m_length;
        for (const CAPTURE& capture : m_captures) {
            tpc_copy_bits(capture.to->data(), capture.to_offset, tdo, capture.stream_offset, capture.count);
        }
    }
    // Only the bytes used are zeroed, keeping the whole stream zero for the next fill. The stream
    // and captures are cleared even when clocking failed, so nothing is sent twice.
    const size_t used = static_cast<size_t>(bytes_of(m_length));
    std::fill_n(m_tms.begin(), used, 0);
    std::fill_n(m_tdi.begin(), used, 0);
    m_length = 0;
    m_captures.clear();
    if (!clocked) {
        m_result = SVF_RESULT::BENCH_ERROR;
        if (m_settings.message) {
            // The message is tied to the statement being carried out when the stream went out,
            // which may be later than the statement that built the cycles.
            m_settings.message(m_reader.where(m_line) + m_target->error());
        }
        return false;
    }
    return true;
}

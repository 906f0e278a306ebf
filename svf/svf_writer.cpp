// SVF_WRITER (see svf_writer.h) and svf_write, which runs it over a trace.
//
// The writer keeps two states: the traced TAP's (m_state) and the one the statements
// written so far leave a player in (m_svf_state, always a stable state). Between the
// two lies m_visited, the states the trace went through since; when the trace comes
// to rest in a stable state, or enters a shift, the path is compared with SVF's own
// move (the shortest path, tpc_tap_path) and written as a plain STATE, a STATE with
// the whole path, or the end state of the scan before it.
#include "svf_writer.h"

#include "svf.h"
#include "svf_reader.h"
#include "svf_trace_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Output is gathered in m_buffer and written out whenever it reaches 1 << 16 = 65536 bytes.
constexpr size_t k_output_flush = 1 << 16;

bool is_update(TPC_TAP_STATE state) {
    return state == TPC_TAP_UDR || state == TPC_TAP_UIR;
}

// The states SVF's move from `from` to `to` goes through (without `from`).
std::vector<TPC_TAP_STATE> standard_path(TPC_TAP_STATE from, TPC_TAP_STATE to) {
    // Replays tpc_tap_path's TMS bits from `from`, bit i at cycle i, collecting each state reached
    // after it.
    const TPC_TAP_PATH path = tpc_tap_path(from, to);
    std::vector<TPC_TAP_STATE> states;
    TPC_TAP_STATE state = from;
    for (unsigned i = 0; i < path.cycles; ++i) {
        state = tpc_tap_next_state(state, (path.tms >> i) & 1u);
        states.push_back(state);
    }
    return states;
}

} // namespace

SVF_WRITER::SVF_WRITER(FILE* out, TPC_TAP_STATE start, bool check_reads,
                       const std::vector<std::string>& comments)
    : m_out(out), m_check_reads(check_reads), m_state(start), m_svf_state(start),
      m_synced(svf_is_stable_state(start)) {
    // Comment lines come first; then end states are fixed at IDLE and every header and trailer
    // length at zero, so each SIR and SDR carries only the traced bits.
    for (const std::string& line : comments) {
        put("! " + line + "\n");
    }
    put("ENDIR IDLE;\nENDDR IDLE;\nHIR 0;\nHDR 0;\nTIR 0;\nTDR 0;\n");
    // A start that is not stable writes no STATE here; edge then waits for the first stable state.
    if (m_synced) {
        put(std::string("STATE ") + svf_state_name(start) + ";\n");
    }
}

bool SVF_WRITER::is_standard(TPC_TAP_STATE from, const std::vector<TPC_TAP_STATE>& path) {
    // True only when a player told just the path's last state would take exactly these steps from
    // `from`; an empty path never counts.
    return !path.empty() && standard_path(from, path.back()) == path;
}

void SVF_WRITER::edge(bool tms, bool tdi, bool tdo) {
    const TPC_TAP_STATE from = m_state;
    const TPC_TAP_STATE to = tpc_tap_next_state(from, tms);
    m_state = to;
    // Until a stable state is reached, edges only follow the TAP and are counted. Example: three
    // skipped edges and then a stable state give the note "first 4 cycles", since the edge that
    // reached it is left out too.
    if (!m_synced) {
        if (!svf_is_stable_state(to)) {
            ++m_skipped;
            return;
        }
        m_synced = true;
        m_svf_state = to;
        put("! the trace's first " + std::to_string(m_skipped + 1) +
            " cycles, before it reached a stable state, are left out\n");
        put(std::string("STATE ") + svf_state_name(to) + ";\n");
        return;
    }
    // Bits are kept only while m_in_shift; the edge out of Shift still shifts one bit, so n edges
    // from Shift give an n-bit scan.
    if (from == TPC_TAP_SDR || from == TPC_TAP_SIR) {
        if (m_in_shift) {
            m_tdi.push(tdi);
            m_tdo.push(tdo);
        }
        // Leaving Shift only opens the scan; its end state is chosen when the trace next rests in
        // a stable state or enters a shift.
        if (to != from) {
            // Through Exit1: the scan waits for the stable state that ends it.
            m_in_shift = false;
            m_scan_open = true;
            m_visited.clear();
        }
        return;
    }
    // Staying in a stable state counts run clocks for one RUNTEST; clocks held in Test-Logic-Reset
    // are not counted.
    if (to == from && svf_is_stable_state(to)) {
        if (to != TPC_TAP_RST) {
            m_run_state = to;
            ++m_run_count;
        }
        return;
    }
    // Any move first writes the pending run clocks, so RUNTEST comes before whatever the move
    // leads to.
    if (m_run_count > 0) {
        write_runtest();
    }
    if (to == TPC_TAP_SDR || to == TPC_TAP_SIR) {
        enter_shift(to);
        return;
    }
    m_visited.push_back(to);
    if (svf_is_stable_state(to)) {
        enter_stable(to);
    }
}

void SVF_WRITER::enter_shift(TPC_TAP_STATE state) {
    std::vector<TPC_TAP_STATE> path = m_visited;
    path.push_back(state);
    // The path from the last written state into the shift is left implicit only when no scan is
    // open and SVF's own move would take exactly these steps; otherwise settle_in_idle writes the
    // open scan and any Update steps first.
    if (m_scan_open || !is_standard(m_svf_state, path)) {
        settle_in_idle();
    }
    m_visited.clear();
    m_in_shift = true;
    m_scan_ir = state == TPC_TAP_SIR;
    m_tdi.clear();
    m_tdo.clear();
}

void SVF_WRITER::enter_stable(TPC_TAP_STATE state) {
    if (m_scan_open) {
        const TPC_TAP_STATE exit = m_scan_ir ? TPC_TAP_E1IR : TPC_TAP_E1DR;
        // The open scan ends here when the steps after its Exit1 are SVF's own move to this state,
        // or when this state is reset; otherwise it ends in IDLE and the steps are written as
        // STATE below.
        if (state == TPC_TAP_RST || is_standard(exit, m_visited)) {
            write_scan(state);
            m_svf_state = state;
            m_visited.clear();
            return;
        }
        settle_in_idle();
    }
    // Nothing is written when no state was passed since the last written one.
    if (m_visited.empty()) {
        return;
    }
    // A reset writes any held poll as ending and restarts the flow checks.
    if (state == TPC_TAP_RST) {
        resolve_poll(SVF_FLOW_CHECKS::POLL_ENDS);
        m_checks.reset();
        put("STATE RESET;\n");
    } else if (is_standard(m_svf_state, m_visited) && state != m_svf_state) {
        put(std::string("STATE ") + svf_state_name(state) + ";\n");
    } else {
        write_path(m_visited);
    }
    m_svf_state = state;
    m_visited.clear();
}

void SVF_WRITER::settle_in_idle() {
    // An open scan ends in IDLE; if the trace went from Exit1 to Update, that step is dropped,
    // since the scan's move to IDLE already took it.
    if (m_scan_open) {
        write_scan(TPC_TAP_RTI);
        m_svf_state = TPC_TAP_RTI;
        // Exit1 goes on to Update: the scan's end in Run-Test/Idle took that step.
        if (!m_visited.empty() && is_update(m_visited.front())) {
            m_visited.erase(m_visited.begin());
        }
    }
    // Steps up to the last Update state are written as one STATE path ending in IDLE, so each
    // Update the trace passed is clocked in the SVF too; only later steps stay in m_visited.
    // Example: [UIR, SDS, CDR] after an IR scan ends in IDLE leaves [SDS, CDR] and writes nothing
    // here.
    size_t last_update = m_visited.size();
    for (size_t i = 0; i < m_visited.size(); ++i) {
        if (is_update(m_visited[i])) {
            last_update = i;
        }
    }
    if (last_update == m_visited.size()) {
        return;
    }
    std::vector<TPC_TAP_STATE> path(m_visited.begin(),
                                    m_visited.begin() + static_cast<long>(last_update) + 1);
    path.push_back(TPC_TAP_RTI);
    write_path(path);
    m_svf_state = TPC_TAP_RTI;
    m_visited.erase(m_visited.begin(), m_visited.begin() + static_cast<long>(last_update) + 1);
}

void SVF_WRITER::write_scan(TPC_TAP_STATE end) {
    m_scan_open = false;
    std::vector<uint8_t> mask;
    SVF_FLOW_CHECKS::VERDICT verdict = SVF_FLOW_CHECKS::NOT_CHECKED;
    SVF_FLOW_CHECKS::POLL_FATE fate = SVF_FLOW_CHECKS::POLL_ENDS;
    // Only DR scans settle a held poll; any verdict other than NOT_CHECKED comes with the mask
    // that picks the TDO bits to compare.
    if (m_check_reads) {
        verdict = m_checks.scan(m_scan_ir, m_tdi.count, m_tdi.bytes, m_tdo.bytes, mask, fate);
        if (!m_scan_ir) {
            resolve_poll(fate);
        }
    }
    std::string text;
    TPC_TAP_STATE& end_state = m_scan_ir ? m_end_ir : m_end_dr;
    // ENDIR or ENDDR is written only when the end state for this kind of scan changes.
    if (end_state != end) {
        end_state = end;
        text += std::string(m_scan_ir ? "ENDIR " : "ENDDR ") + svf_state_name(end) + ";\n";
    }
    text += m_scan_ir ? "SIR " : "SDR ";
    text += std::to_string(m_tdi.count);
    text += " TDI (";
    put_hex(text, m_tdi.bytes, m_tdi.count);
    text += ")";
    if (verdict == SVF_FLOW_CHECKS::NOT_CHECKED) {
        put(text + ";\n");
    } else {
        // The expected TDO keeps only masked bits, so unchecked bits are written as zero.
        std::vector<uint8_t> expected = m_tdo.bytes;
        for (size_t i = 0; i < expected.size(); ++i) {
            expected[i] &= mask[i];
        }
        std::string checked = "! --svf-check: " + std::string(m_checks.what()) + "\n" + text + " TDO (";
        put_hex(checked, expected, m_tdi.count);
        checked += ") MASK (";
        put_hex(checked, mask, m_tdi.count);
        checked += ");\n";
        if (verdict == SVF_FLOW_CHECKS::CHECKED) {
            put(checked);
        } else {
            m_poll_checked = checked;
            m_poll_unchecked = text + ";\n";
            m_held.clear();
            m_poll_open = true;
        }
    }
    // A scan that ends in reset also settles any held poll as ending and restarts the flow checks.
    if (end == TPC_TAP_RST) {
        resolve_poll(SVF_FLOW_CHECKS::POLL_ENDS);
        m_checks.reset();
    }
}

void SVF_WRITER::write_runtest() {
    const std::string count = std::to_string(m_run_count) + " TCK";
    // A plain RUNTEST is written only while clocks have run in IDLE and no state was named yet;
    // after a named one, every RUNTEST names its state and ENDSTATE. Example: 5 clocks in DRPAUSE
    // give "RUNTEST DRPAUSE 5 TCK ENDSTATE DRPAUSE;".
    if (m_run_state == TPC_TAP_RTI && !m_runtest_named) {
        put("RUNTEST " + count + ";\n");
    } else {
        const char* name = svf_state_name(m_run_state);
        put(std::string("RUNTEST ") + name + " " + count + " ENDSTATE " + name + ";\n");
        m_runtest_named = true;
    }
    m_run_count = 0;
}

void SVF_WRITER::write_path(const std::vector<TPC_TAP_STATE>& path) {
    std::string text = "STATE";
    for (const TPC_TAP_STATE state : path) {
        text += ' ';
        text += svf_state_name(state);
    }
    put(text + ";\n");
}

void SVF_WRITER::resolve_poll(SVF_FLOW_CHECKS::POLL_FATE fate) {
    if (!m_poll_open) {
        return;
    }
    // Cleared before the puts, so the held scan and text are written out rather than held again;
    // the scan comes first, then what was held after it, in order.
    m_poll_open = false;
    put(fate == SVF_FLOW_CHECKS::POLL_ENDS ? m_poll_checked : m_poll_unchecked);
    std::string held;
    held.swap(m_held);
    put(held);
}

void SVF_WRITER::put(const std::string& text) {
    // While a poll is open all output is held; after a failed write later output is dropped, and
    // finish returns false.
    if (m_poll_open) {
        m_held += text;
        return;
    }
    m_buffer += text;
    if (m_buffer.size() >= k_output_flush) {
        if (!m_failed && std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out) != m_buffer.size()) {
            m_failed = true;
        }
        m_buffer.clear();
    }
}

void SVF_WRITER::put_hex(std::string& text, const std::vector<uint8_t>& bytes, uint64_t count) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    // Most significant digit first: digit d is nibble d % 2 of byte d / 2, and bytes past the
    // vector read as 0. Example: 10 bits give 3 digits: byte 1's low nibble, then byte 0's high
    // and low nibbles.
    const uint64_t digits = (count + 3) / 4;
    text.reserve(text.size() + digits);
    for (uint64_t d = digits; d-- > 0;) {
        const uint8_t byte = d / 2 < bytes.size() ? bytes[d / 2] : 0;
        text += k_digits[(byte >> (4 * (d % 2))) & 0xF];
    }
}

bool SVF_WRITER::finish() {
    // A scan still in Shift at the end is left out; one past Exit1 ends in IDLE; a held poll is
    // written as ending.
    if (!m_synced) {
        put("! the trace never reached a stable TAP state: no scan to write\n");
    } else if (m_in_shift) {
        put("! the trace ends inside a scan of " + std::to_string(m_tdi.count) +
            " bits, which is left out\n");
    } else if (m_scan_open) {
        write_scan(TPC_TAP_RTI);
    }
    if (m_run_count > 0) {
        write_runtest();
    }
    resolve_poll(SVF_FLOW_CHECKS::POLL_ENDS);
    if (!m_failed && !m_buffer.empty() &&
        std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out) != m_buffer.size()) {
        m_failed = true;
    }
    m_buffer.clear();
    // Fails when any write failed or the final flush fails.
    return !m_failed && std::fflush(m_out) == 0;
}

// ---------------------------------------------------------------------------
// svf_write
// ---------------------------------------------------------------------------

namespace {

// The output file, written under a temporary name beside it and renamed over it
// once complete; removed again when it is not.
class OUTPUT_FILE {
public:
    // A temporary name left at destruction means commit did not succeed, so that file is removed;
    // the standard output is never closed.
    ~OUTPUT_FILE() {
        if (m_file && m_file != stdout) {
            std::fclose(m_file);
        }
        if (!m_temporary.empty()) {
            ::unlink(m_temporary.c_str());
        }
    }
    // "" on success, else why not.
    std::string open(const std::string& path) {
        // "-" writes straight to the standard output, with no temporary file or rename.
        if (path == "-") {
            m_file = stdout;
            return "";
        }
        m_path = path;
        m_temporary = path + ".partial-XXXXXX";
        // mkstemp replaces the XXXXXX in m_temporary itself, so m_temporary then names the created
        // file.
        const int fd = ::mkstemp(m_temporary.data());
        if (fd < 0) {
            const std::string error = path + ": cannot be written: " + std::strerror(errno);
            // Cleared so the destructor does not unlink a name mkstemp never created.
            m_temporary.clear();
            return error;
        }
        m_file = ::fdopen(fd, "wb");
        // The descriptor is closed here; m_temporary stays, so the destructor removes the empty
        // file.
        if (!m_file) {
            ::close(fd);
            return path + ": cannot be written: " + std::strerror(errno);
        }
        return "";
    }
    FILE* file() const { return m_file; }
    // Closes and renames the file into place; "" on success, else why not.
    std::string commit() {
        if (m_file == stdout) {
            return std::fflush(stdout) == 0 ? "" : "the standard output cannot be written";
        }
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        // mkstemp made the file 0600; it gets the permissions of any new file of the user.
        const mode_t creation_mask = ::umask(0);
        ::umask(creation_mask);
        // On a failed close, chmod or rename m_temporary stays set, so the destructor removes the
        // temporary file.
        if (!closed || ::chmod(m_temporary.c_str(), 0666 & ~creation_mask) != 0 ||
            ::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
            return m_path + ": cannot be written: " + std::strerror(errno);
        }
        m_temporary.clear();
        return "";
    }

private:
    std::string m_path;      // the file
    std::string m_temporary; // its temporary name while being written ("" when none)
    FILE* m_file = nullptr;  // open file
};

TPC_TAP_STATE trace_state(const std::string& name, bool& valid) {
    valid = true;
    // Matches each state's tpc_tap_state_name with `name` folded to upper case.
    for (int i = 0; i < TPC_TAP_STATE_COUNT; ++i) {
        const std::string known = tpc_tap_state_name(static_cast<TPC_TAP_STATE>(i));
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(),
                       [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b); })) {
            return static_cast<TPC_TAP_STATE>(i);
        }
    }
    // An empty name is valid and means reset; any unknown name is not.
    valid = name.empty();
    return TPC_TAP_RST;
}

} // namespace

bool svf_write(const SVF_WRITE_SETTINGS& settings) {
    // send always returns false, so each failure is a single return that passes its message on
    // when a message callback is set.
    const auto send = [&settings](const std::string& line) {
        if (settings.message) {
            settings.message(line);
        }
        return false;
    };
    bool valid = true;
    const TPC_TAP_STATE start = trace_state(settings.start_state, valid);
    if (!valid) {
        return send("'" + settings.start_state + "' is not a TAP state (RST, RTI, DR, ... UIR)");
    }
    PGMD_JTAG_SIGNAL_NAMES signals;
    std::string reason;
    if (!settings.signals.empty() && !signals.parse(settings.signals, reason)) {
        return send("invalid signal names '" + settings.signals + "': " + reason);
    }
    // The trace is opened before the output, so a trace that cannot be read leaves no output file.
    SVF_TRACE_SOURCE source(settings.trace_path, signals);
    if (!source.open()) {
        return send(source.error());
    }
    OUTPUT_FILE output;
    if (const std::string error = output.open(settings.output_path); !error.empty()) {
        return send(error);
    }
    const std::string title = settings.title.empty() ? settings.trace_path : settings.title;
    std::vector<std::string> comments = {
        "SVF written by khbench from " + title,
        std::string("TAP state at the first sample: ") + tpc_tap_state_name(start),
    };
    if (settings.check_reads) {
        comments.push_back("the reads the bench's flows check are compared (TDO with MASK)");
    }
    SVF_WRITER writer(output.file(), start, settings.check_reads, comments);
    bool tms = false;
    bool tdi = false;
    bool tdo = false;
    while (source.next_edge(tms, tdi, tdo)) {
        writer.edge(tms, tdi, tdo);
    }
    // next_edge returns false both at the end and at an error; only error() tells them apart.
    if (!source.error().empty()) {
        return send(source.error());
    }
    if (!writer.finish()) {
        return send(settings.output_path + ": cannot be written: " + std::strerror(errno));
    }
    // Only after the whole trace was read and written is the temporary renamed into place; each
    // earlier return leaves OUTPUT_FILE to remove it.
    if (const std::string error = output.commit(); !error.empty()) {
        return send(error);
    }
    return true;
}

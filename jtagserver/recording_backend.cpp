// Pin recording of a cable (see recording_backend.h). PIN_RECORDER owns the two
// files; each is written through a 64 KiB buffer (RECORD_FILE) that goes out with
// write() whenever it fills, so memory stays flat however long the recording runs.
//
// The trace table takes 16 bytes per cycle, built from a table of the eight
// TMS/TDI/TDO combinations. The VCD writes, per cycle, the falling TCK edge with
// whatever of TMS, TDI and TDO changed, then the rising edge half a period later;
// its header waits for the first cycle, when the cable is connected and its TCK
// frequency known. Times are in ns when half a period is a whole number of ns,
// else in ps.
#include "recording_backend.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace khjtag {

namespace {

constexpr size_t k_file_buffer_bytes = 64 * 1024;
constexpr uint32_t k_assumed_tck_hz = 1000000;
// Room for one cycle of either file: two timestamps and four value changes.
constexpr size_t k_cycle_room = 96;

// VCD identifier codes of the four signals.
constexpr char k_id_tck = '!';
constexpr char k_id_tms = '"';
constexpr char k_id_tdi = '#';
constexpr char k_id_tdo = '%';

// One output file behind a fixed buffer. The first failure is kept and ends the writing.
class RECORD_FILE {
public:
    RECORD_FILE() : m_buffer(std::make_unique_for_overwrite<char[]>(k_file_buffer_bytes)) {}
    ~RECORD_FILE() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RECORD_FILE(const RECORD_FILE&) = delete;
    RECORD_FILE& operator=(const RECORD_FILE&) = delete;

    bool open(const std::string& path, std::string& error) {
        m_path = path;
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Space for `size` bytes (at most k_cycle_room) at the end of the buffer; commit() what was used.
    char* room(size_t size) {
        if (m_used + size > k_file_buffer_bytes) {
            flush();
        }
        return m_buffer.get() + m_used;
    }
    void commit(size_t size) { m_used += size; }
    void write(std::string_view text) {
        while (!text.empty()) {
            const size_t part = std::min(text.size(), k_file_buffer_bytes - m_used);
            std::memcpy(m_buffer.get() + m_used, text.data(), part);
            m_used += part;
            text.remove_prefix(part);
            if (m_used == k_file_buffer_bytes) {
                flush();
            }
        }
    }
    bool failed() const { return m_errno != 0; }
    // Writes what is buffered and closes the file; false with `error` set when any write failed.
    bool close(std::string& error) {
        flush();
        if (m_fd >= 0 && ::close(m_fd) != 0 && m_errno == 0) {
            m_errno = errno;
        }
        m_fd = -1;
        if (m_errno != 0) {
            error = "writing " + m_path + " failed: " + std::strerror(m_errno);
            return false;
        }
        return true;
    }

private:
    void flush() {
        for (size_t done = 0; done < m_used && m_errno == 0;) {
            const ssize_t wrote = ::write(m_fd, m_buffer.get() + done, m_used - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                m_errno = wrote < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(wrote);
        }
        m_used = 0; // after a failure nothing more is written, but the buffer is reused
    }

    int m_fd = -1;                    // open file, -1 when closed
    std::string m_path;               // for messages
    std::unique_ptr<char[]> m_buffer; // bytes not yet written
    size_t m_used = 0;                // bytes held in m_buffer
    int m_errno = 0;                  // first write failure, 0 none
};

char* put_number(char* out, uint64_t value) {
    return std::to_chars(out, out + 20, value).ptr;
}

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace

class PIN_RECORDER {
public:
    PIN_RECORDER(std::string cable_text, std::string name, std::string start_state)
        : m_cable_text(std::move(cable_text)), m_name(std::move(name)),
          m_start_state(std::move(start_state)) {}

    bool open(const std::string& folder, std::string& error) {
        if (!m_csv.open(folder + "/" + m_name + ".csv", error) ||
            !m_vcd.open(folder + "/" + m_name + ".vcd", error)) {
            return false;
        }
        m_csv.write("TMS TCK TDI TDO\n");
        return true;
    }

    // Records nbits cycles: TMS, TDI (null: zeros) and TDO bit i in cycle i.
    void record(const uint8_t* tms, const uint8_t* tdi, const uint8_t* tdo, uint64_t nbits, uint32_t tck_hz) {
        if (failed()) {
            return;
        }
        if (!m_header_written) {
            write_vcd_header(tck_hz);
        }
        for (uint64_t i = 0; i < nbits; ++i) {
            const unsigned bit = static_cast<unsigned>(i % 8);
            const size_t byte = static_cast<size_t>(i / 8);
            const bool m = (tms[byte] >> bit) & 1;
            const bool d = tdi != nullptr && ((tdi[byte] >> bit) & 1);
            const bool o = (tdo[byte] >> bit) & 1;
            write_csv_cycle(m, d, o);
            write_vcd_cycle(m, d, o);
        }
    }

    bool failed() const { return m_csv.failed() || m_vcd.failed(); }

    // Ends the last TCK period in the VCD (a recording without cycles holds the
    // signals at 0) and closes both files.
    bool finish(uint32_t tck_hz, std::string& error) {
        if (!m_header_written) {
            write_vcd_header(tck_hz);
        }
        if (m_cycles == 0) {
            m_vcd.write("#0\n$dumpvars\n0!\n0\"\n0#\n0%\n$end\n");
        } else {
            char* out = m_vcd.room(k_cycle_room);
            char* at = out;
            *at++ = '#';
            at = put_number(at, 2 * m_cycles * m_half_period);
            at = std::copy_n("\n0!\n", 4, at);
            m_vcd.commit(static_cast<size_t>(at - out));
        }
        std::string csv_error;
        std::string vcd_error;
        const bool csv_ok = m_csv.close(csv_error);
        const bool vcd_ok = m_vcd.close(vcd_error);
        error = csv_ok ? vcd_error : csv_error;
        return csv_ok && vcd_ok;
    }

private:
    void write_vcd_header(uint32_t tck_hz) {
        m_header_written = true;
        const bool assumed = tck_hz == 0;
        const uint64_t hz = assumed ? k_assumed_tck_hz : tck_hz;
        const uint64_t half_ps = std::max<uint64_t>(1, (1000000000000ull + hz) / (2 * hz));
        const bool in_ns = half_ps % 1000 == 0;
        m_half_period = in_ns ? half_ps / 1000 : half_ps;
        std::string header = "$date " + utc_now_text() + " $end\n$version khjtagserver $end\n";
        header += "$comment cable " + m_cable_text + ", TCK " + std::to_string(hz) + " Hz";
        header += assumed ? " (assumed: the cable does not report its frequency)" : "";
        header += ", TAP state before the first cycle: " + m_start_state + " $end\n";
        header += std::string("$timescale 1 ") + (in_ns ? "ns" : "ps") + " $end\n";
        header += "$scope module " + m_name + " $end\n";
        header += "$var wire 1 ! tck $end\n$var wire 1 \" tms $end\n";
        header += "$var wire 1 # tdi $end\n$var wire 1 % tdo $end\n";
        header += "$upscope $end\n$enddefinitions $end\n";
        m_vcd.write(header);
    }

    void write_csv_cycle(bool tms, bool tdi, bool tdo) {
        char* out = m_csv.room(16);
        const char m = tms ? '1' : '0';
        const char d = tdi ? '1' : '0';
        const char o = tdo ? '1' : '0';
        const char cycle[16] = {m, ' ', '0', ' ', d, ' ', o, '\n', m, ' ', '1', ' ', d, ' ', o, '\n'};
        std::memcpy(out, cycle, sizeof cycle);
        m_csv.commit(sizeof cycle);
    }

    void write_vcd_cycle(bool tms, bool tdi, bool tdo) {
        char* out = m_vcd.room(k_cycle_room);
        char* at = out;
        const auto time = [&at](uint64_t value) {
            *at++ = '#';
            at = put_number(at, value);
            *at++ = '\n';
        };
        const auto change = [&at](bool value, char id) {
            *at++ = value ? '1' : '0';
            *at++ = id;
            *at++ = '\n';
        };
        const uint64_t low = 2 * m_cycles * m_half_period;
        const bool first = m_cycles == 0;
        time(low);
        if (first) {
            at = std::copy_n("$dumpvars\n", 10, at);
        }
        change(false, k_id_tck);
        if (first || tms != m_tms) {
            change(tms, k_id_tms);
        }
        if (first || tdi != m_tdi) {
            change(tdi, k_id_tdi);
        }
        if (first || tdo != m_tdo) {
            change(tdo, k_id_tdo);
        }
        if (first) {
            at = std::copy_n("$end\n", 5, at);
        }
        time(low + m_half_period);
        change(true, k_id_tck);
        m_vcd.commit(static_cast<size_t>(at - out));
        m_tms = tms;
        m_tdi = tdi;
        m_tdo = tdo;
        ++m_cycles;
    }

    std::string m_cable_text;      // cable name and port
    std::string m_name;            // file name without extension, also the VCD scope
    std::string m_start_state;     // TAP state before the first cycle
    RECORD_FILE m_csv;             // trace table
    RECORD_FILE m_vcd;             // value change dump
    bool m_header_written = false; // the VCD header is out (at the first cycle)
    uint64_t m_half_period = 1;    // half a TCK period in VCD time units
    uint64_t m_cycles = 0;         // cycles recorded
    bool m_tms = false;            // values of the last cycle, for the VCD's changes
    bool m_tdi = false;
    bool m_tdo = false;
};

RECORDING_BACKEND::RECORDING_BACKEND(std::unique_ptr<CABLE_BACKEND> cable, std::string cable_text)
    : m_cable(std::move(cable)), m_cable_text(std::move(cable_text)) {}

RECORDING_BACKEND::~RECORDING_BACKEND() {
    std::string ignored;
    stop_recording(ignored);
}

bool RECORDING_BACKEND::start_recording(const std::string& folder, const std::string& name,
                                        const std::string& start_state, std::string& error) {
    auto recorder = std::make_unique<PIN_RECORDER>(m_cable_text, name, start_state);
    if (!recorder->open(folder, error)) {
        return false;
    }
    m_recorder = std::move(recorder);
    return true;
}

bool RECORDING_BACKEND::stop_recording(std::string& error) {
    if (!m_recorder) {
        return true;
    }
    const bool ok = m_recorder->finish(m_cable->capabilities().tck_hz, error);
    m_recorder.reset();
    std::vector<uint8_t>().swap(m_piece_tdo);
    return ok;
}

TPC_ERROR RECORDING_BACKEND::prepare(bool& fresh) {
    return m_cable->prepare(fresh);
}

TPC_ERROR RECORDING_BACKEND::shift(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint64_t nbits) {
    if (!m_recorder) {
        return m_cable->shift(tms, tdi, tdo, nbits);
    }
    if (tdo != nullptr) {
        const TPC_ERROR result = m_cable->shift(tms, tdi, tdo, nbits);
        if (result == TPC_OK) {
            m_recorder->record(tms, tdi, tdo, nbits, m_cable->capabilities().tck_hz);
        }
        return result;
    }
    // Nobody wants this TDO but the recording: capture it piece by piece.
    for (uint64_t done = 0; done < nbits;) {
        const uint64_t bits = std::min(k_record_piece_bits, nbits - done);
        m_piece_tdo.resize(static_cast<size_t>((bits + 7) / 8));
        const size_t at = static_cast<size_t>(done / 8);
        const uint8_t* piece_tdi = tdi ? tdi + at : nullptr;
        const TPC_ERROR result = m_cable->shift(tms + at, piece_tdi, m_piece_tdo.data(), bits);
        if (result != TPC_OK) {
            return result;
        }
        m_recorder->record(tms + at, piece_tdi, m_piece_tdo.data(), bits, m_cable->capabilities().tck_hz);
        done += bits;
    }
    return TPC_OK;
}

CABLE_CAPABILITIES RECORDING_BACKEND::capabilities() const {
    return m_cable->capabilities();
}

std::string RECORDING_BACKEND::last_error() const {
    return m_cable->last_error();
}

} // namespace khjtag

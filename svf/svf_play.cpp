// svf_check and svf_play: the check pass (the reader and the machine without a
// target, values checked but not kept) and the play (the same again with the values
// and a target on the JTAG client).
//
// The play holds its cable as every bench flow does: the chain is locked while it is
// opened, the opened device chain is locked for the play, and both are released on
// every path. The first stream starts with tpc_any_sequence_from_idle, so the play
// starts in Run-Test/Idle wherever another client left the TAP; every later stream
// continues where the last one ended (the server follows the TAP through raw streams).
// With --device the chain is scanned first, for its devices and their instruction
// lengths.
#include "svf.h"

#include "svf_machine.h"
#include "svf_reader.h"

#include "tpc/tpc_wire.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

namespace {

constexpr uint32_t k_chain_lock_ms = 10000;
constexpr uint32_t k_device_lock_ms = 1000;
constexpr auto k_progress_interval = std::chrono::milliseconds(100);

std::string tpc_error_text(TPC_ERROR code) {
    const std::string info = tpc_get_error_info();
    return (info.empty() ? std::string() : info + " ") + "(JTAG client error " + std::to_string(code) + ": " +
           tpc_get_error_text(code) + ")";
}

// The cycles of the play, through the JTAG client.
class TPC_TARGET : public SVF_TARGET {
public:
    explicit TPC_TARGET(TPC_OPEN* device) : m_device(device) {}

    bool clock(const uint8_t* tms, const uint8_t* tdi, uint64_t cycles, uint8_t* tdo) override {
        for (uint64_t done = 0; done < cycles;) {
            const uint32_t piece =
                static_cast<uint32_t>(std::min<uint64_t>(cycles - done, k_tpc_wire_max_scan_bits));
            // Pieces start on byte boundaries: the stream is cut at multiples of 8 cycles.
            const size_t byte = static_cast<size_t>(done / 8);
            const TPC_ERROR result =
                m_first
                    ? tpc_any_sequence_from_idle(m_device, piece, tdi + byte, tms + byte,
                                                 tdo ? tdo + byte : nullptr)
                    : tpc_any_sequence(m_device, piece, tdi + byte, tms + byte, tdo ? tdo + byte : nullptr);
            if (result != TPC_OK) {
                m_error = "the JTAG server failed: " + tpc_error_text(result);
                return false;
            }
            m_first = false;
            done += piece;
        }
        return true;
    }
    void wait(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    std::string error() const override { return m_error; }

private:
    TPC_OPEN* m_device;  // the opened, locked device chain
    bool m_first = true; // the next stream is the play's first
    std::string m_error; // why the last clock() failed
};

// The cable of a play, opened and locked as long as it lives.
class CABLE_SESSION {
public:
    ~CABLE_SESSION() {
        if (m_device) {
            tpc_unlock(m_device);
            tpc_close_device(m_device);
        }
    }
    // "" on success, else what failed.
    std::string open(TPC_CHAIN chain) {
        TPC_ERROR result = tpc_lock_chain(chain, k_chain_lock_ms);
        if (result != TPC_OK) {
            return "the chain cannot be locked: " + tpc_error_text(result);
        }
        result = tpc_open_entire_device_chain(chain, &m_device, TPC_CHAIN_TYPE_JTAG, "khbench svf");
        tpc_unlock_chain(chain);
        if (result != TPC_OK) {
            m_device = nullptr;
            return "the chain cannot be opened: " + tpc_error_text(result);
        }
        result = tpc_lock(m_device, k_device_lock_ms, TPC_PACK_LSB_FIRST);
        if (result != TPC_OK) {
            return "the chain cannot be locked: " + tpc_error_text(result);
        }
        return "";
    }
    TPC_OPEN* device() const { return m_device; }

private:
    TPC_OPEN* m_device = nullptr; // the opened device chain
};

void send(const SVF_PLAY_SETTINGS& settings, const std::string& line) {
    if (settings.message) {
        settings.message(line);
    }
}

SVF_RESULT read_through(SVF_READER& reader, SVF_MACHINE& machine, const SVF_PLAY_SETTINGS& settings,
                        uint64_t& statements);

// Reads the file through `machine` and counts what it did; the machine's result,
// INVALID_FILE for a reading error.
SVF_RESULT run(SVF_READER& reader, SVF_MACHINE& machine, const SVF_PLAY_SETTINGS& settings,
               SVF_PLAY_REPORT* report) {
    SVF_PLAY_REPORT ignored;
    SVF_PLAY_REPORT& counts = report ? *report : ignored;
    counts = SVF_PLAY_REPORT{};
    const SVF_RESULT result = read_through(reader, machine, settings, counts.statements);
    counts.cycles = machine.cycles();
    counts.mismatches = machine.mismatches();
    return result;
}

SVF_RESULT read_through(SVF_READER& reader, SVF_MACHINE& machine, const SVF_PLAY_SETTINGS& settings,
                        uint64_t& statements) {
    if (!reader.is_open()) {
        send(settings, reader.error());
        return SVF_RESULT::INVALID_FILE;
    }
    SVF_STATEMENT statement;
    auto last_progress = std::chrono::steady_clock::now();
    while (reader.next(statement)) {
        ++statements;
        if (!machine.execute(statement)) {
            return machine.result();
        }
        if (settings.progress) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_progress >= k_progress_interval) {
                last_progress = now;
                settings.progress(reader.bytes_read(), reader.file_size());
            }
        }
    }
    if (!reader.error().empty()) {
        machine.finish();
        send(settings, reader.error());
        return SVF_RESULT::INVALID_FILE;
    }
    if (!machine.finish()) {
        return machine.result();
    }
    if (settings.progress) {
        settings.progress(reader.bytes_read(), reader.file_size());
    }
    return machine.result();
}

SVF_RESULT check(const SVF_PLAY_SETTINGS& settings, bool notes, SVF_PLAY_REPORT* report) {
    SVF_READER reader(settings.path, false);
    SVF_MACHINE machine(nullptr, reader, settings);
    machine.set_notes(notes);
    if (settings.device != 0) {
        machine.set_device_padding(SVF_DEVICE_PADDING{});
    }
    return run(reader, machine, settings, report);
}

// The header and trailer of --device from the chain's devices; false after a message.
bool device_padding(const SVF_PLAY_SETTINGS& settings, SVF_DEVICE_PADDING& padding) {
    TPC_ERROR result = tpc_lock_chain(settings.chain, k_chain_lock_ms);
    if (result == TPC_OK) {
        result = tpc_scan_device_chain(settings.chain);
    }
    uint32_t count = 0;
    std::vector<TPC_DEVICE> devices;
    if (result == TPC_OK) {
        result = tpc_read_device_chain(settings.chain, &count, nullptr, true);
        if (result == TPC_BUFFER_TOO_SMALL) {
            devices.resize(count);
            result = tpc_read_device_chain(settings.chain, &count, devices.data(), true);
        }
        devices.resize(result == TPC_OK ? count : 0);
    }
    const std::string error = result == TPC_OK ? "" : tpc_error_text(result);
    tpc_unlock_chain(settings.chain);
    const std::string cable = settings.cable_text.empty() ? "the cable" : settings.cable_text;
    if (result != TPC_OK) {
        send(settings, "the chain of " + cable + " cannot be scanned: " + error);
        return false;
    }
    const size_t n = devices.size();
    if (settings.device > n) {
        send(settings, "--device " + std::to_string(settings.device) + ": the chain of " + cable + " has " +
                           std::to_string(n) + (n == 1 ? " device" : " devices") +
                           (n == 0 ? "" : " (1 to " + std::to_string(n) + ", 1 nearest TDI)"));
        return false;
    }
    std::vector<uint32_t> lengths = settings.ir_lengths;
    if (!lengths.empty() && lengths.size() != n) {
        send(settings, "--ir-lengths names " + std::to_string(lengths.size()) + " devices; the chain of " +
                           cable + " has " + std::to_string(n));
        return false;
    }
    if (lengths.empty()) {
        for (const TPC_DEVICE& device : devices) {
            if (device.ir_length == 0) {
                std::string example;
                for (size_t i = 0; i < n; ++i) {
                    example += (i == 0 ? "" : ",") + std::string("10");
                }
                send(settings,
                     "the JTAG server cannot tell the instruction lengths of the " + std::to_string(n) +
                         " devices of the chain of " + cable +
                         " apart: give them with --ir-lengths, from the device nearest TDI (for example "
                         "--ir-lengths " +
                         example + ")");
                return false;
            }
            lengths.push_back(device.ir_length);
        }
    }
    const size_t chosen = settings.device - 1; // 0 nearest TDI
    padding = SVF_DEVICE_PADDING{};
    for (size_t i = 0; i < n; ++i) {
        if (i > chosen) {
            padding.header_ir += lengths[i];
            padding.header_dr += 1;
        } else if (i < chosen) {
            padding.trailer_ir += lengths[i];
            padding.trailer_dr += 1;
        }
    }
    return true;
}

} // namespace

SVF_RESULT svf_check(const SVF_PLAY_SETTINGS& settings, SVF_PLAY_REPORT* report) {
    try {
        return check(settings, settings.notes, report);
    } catch (const std::bad_alloc&) {
        send(settings, settings.path + ": not enough memory to read the file");
        return SVF_RESULT::INVALID_FILE;
    }
}

SVF_RESULT svf_play(const SVF_PLAY_SETTINGS& settings, SVF_PLAY_REPORT* report) {
    try {
        if (!settings.file_checked) {
            const SVF_RESULT checked = check(settings, false, report);
            if (checked != SVF_RESULT::OK) {
                return checked;
            }
        }
        SVF_DEVICE_PADDING padding;
        if (settings.device != 0 && !device_padding(settings, padding)) {
            return SVF_RESULT::BAD_DEVICE;
        }
        CABLE_SESSION session;
        const std::string opened = session.open(settings.chain);
        if (!opened.empty()) {
            send(settings, (settings.cable_text.empty() ? std::string("the cable") : settings.cable_text) +
                               ": " + opened);
            return SVF_RESULT::BENCH_ERROR;
        }
        TPC_TARGET target(session.device());
        SVF_READER reader(settings.path, true);
        SVF_MACHINE machine(&target, reader, settings);
        machine.set_notes(settings.notes);
        if (settings.device != 0) {
            machine.set_device_padding(padding);
        }
        return run(reader, machine, settings, report);
    } catch (const std::bad_alloc&) {
        send(settings, settings.path + ": not enough memory to play the file");
        return SVF_RESULT::INVALID_FILE;
    }
}

// Helpers of the SVF tests: a private folder for files, a target that keeps the
// cycles the machine clocks (and answers TDO from a small model of a chain), and a
// TAP walker that turns cycles back into the scans they make.
#pragma once

#include "svf.h"
#include "svf_machine.h"
#include "svf_reader.h"

#include "tpc/tpc_bits.h"
#include "tpc/tpc_tap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace svf_test {

// A fresh folder of its own, removed at the end.
class FOLDER {
public:
    FOLDER() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/khsvf-test.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~FOLDER() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    FOLDER(const FOLDER&) = delete;
    FOLDER& operator=(const FOLDER&) = delete;

    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = path(name);
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    std::string path(const std::string& name) const { return m_path + "/" + name; }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path; // the folder
};

// One cycle as the target saw it.
struct CYCLE {
    bool tms;
    bool tdi;
    bool tdo = false; // what the trace recorded (a trace's cycles only)
};

// Keeps every cycle; TDO comes from `answer` (the cycle's index and TDI; default: 1).
class RECORDING_TARGET : public SVF_TARGET {
public:
    bool clock(const uint8_t* tms, const uint8_t* tdi, uint64_t cycles, uint8_t* tdo) override {
        ++calls;
        if (fail_after >= 0 && calls > fail_after) {
            return false;
        }
        for (uint64_t i = 0; i < cycles; ++i) {
            const CYCLE cycle{tpc_get_bit(tms, i), tpc_get_bit(tdi, i)};
            if (tdo) {
                tpc_put_bit(tdo, i, answer ? answer(this->cycles.size(), cycle) : true);
            }
            this->cycles.push_back(cycle);
        }
        return true;
    }
    void wait(double seconds) override { waits.push_back(seconds); }
    std::string error() const override { return "the cable went away"; }

    std::vector<CYCLE> cycles;                                      // every cycle clocked
    std::vector<double> waits;                                      // every wait
    int calls = 0;                                                  // clock() calls
    int fail_after = -1;                                            // clock() calls that succeed (-1: all)
    std::function<bool(uint64_t index, const CYCLE& cycle)> answer; // TDO of a cycle
};

// What the cycles did, walked from `start`: one line per scan ("SIR 10 006"), per run
// of cycles in a stable state ("IDLE x3"), per state reached at rest ("-> DRPAUSE").
inline std::vector<std::string> walk(const std::vector<CYCLE>& cycles, TPC_TAP_STATE start) {
    std::vector<std::string> events;
    TPC_TAP_STATE state = start;
    std::vector<bool> bits;
    uint64_t run = 0;
    const auto end_run = [&] {
        if (run > 0) {
            events.push_back(std::string(svf_state_name(state)) + " x" + std::to_string(run));
            run = 0;
        }
    };
    for (const CYCLE& cycle : cycles) {
        const TPC_TAP_STATE next = tpc_tap_next_state(state, cycle.tms);
        if (state == TPC_TAP_SDR || state == TPC_TAP_SIR) {
            bits.push_back(cycle.tdi);
            if (next != state) {
                std::string hex;
                for (size_t d = (bits.size() + 3) / 4; d-- > 0;) {
                    unsigned v = 0;
                    for (unsigned b = 0; b < 4; ++b) {
                        if (d * 4 + b < bits.size() && bits[d * 4 + b]) {
                            v |= 1u << b;
                        }
                    }
                    hex += "0123456789ABCDEF"[v];
                }
                events.push_back(std::string(state == TPC_TAP_SIR ? "SIR " : "SDR ") +
                                 std::to_string(bits.size()) + " " + hex);
                bits.clear();
            }
        } else if (next == state && svf_is_stable_state(state)) {
            ++run;
        } else {
            end_run();
            if (svf_is_stable_state(next) && next != TPC_TAP_RTI) {
                events.push_back(std::string("-> ") + svf_state_name(next));
            }
        }
        state = next;
    }
    end_run();
    return events;
}

// A trace table built cycle by cycle (two samples per TCK cycle), with the cycles kept.
class TRACE {
public:
    void cycle(bool tms, bool tdi = false, bool tdo = false) {
        for (const char tck : {'0', '1'}) {
            m_text += tms ? '1' : '0';
            m_text += ' ';
            m_text += tck;
            m_text += tdi ? " 1" : " 0";
            m_text += tdo ? " 1\n" : " 0\n";
        }
        m_cycles.push_back(CYCLE{tms, tdi, tdo});
    }
    // TMS bits in order ("1100"), TDI low.
    void moves(const std::string& tms) {
        for (const char c : tms) {
            cycle(c == '1');
        }
    }
    // A scan from Run-Test/Idle back to Run-Test/Idle: `count` bits of `tdi` in, `tdo` out
    // (bit 0 first; bits above 63 are 0).
    void scan(bool ir, unsigned count, uint64_t tdi, uint64_t tdo = 0) {
        moves(ir ? "1100" : "100");
        shift(count, tdi, tdo);
        moves("10");
    }
    // The shift alone; its last bit leaves through Exit1.
    void shift(unsigned count, uint64_t tdi, uint64_t tdo = 0) {
        for (unsigned i = 0; i < count; ++i) {
            cycle(i + 1 == count, i < 64 && ((tdi >> i) & 1), i < 64 && ((tdo >> i) & 1));
        }
    }
    std::string text() const { return "TMS TCK TDI TDO\n" + m_text; }
    const std::vector<CYCLE>& cycles() const { return m_cycles; }

private:
    std::string m_text;          // the samples
    std::vector<CYCLE> m_cycles; // the cycles
};

// Plays `text` through a machine on `target`; the messages it sent go to `messages`.
inline SVF_RESULT play_text(const FOLDER& folder, const std::string& text, SVF_TARGET* target,
                            std::vector<std::string>& messages, bool keep_going = false,
                            const SVF_DEVICE_PADDING* padding = nullptr) {
    const std::string path = folder.write("play.svf", text);
    SVF_PLAY_SETTINGS settings;
    settings.path = path;
    settings.keep_going = keep_going;
    settings.cable_text = "the hub cable 'KH-Hub'";
    settings.message = [&messages](const std::string& line) { messages.push_back(line); };
    SVF_READER reader(path, target != nullptr);
    SVF_MACHINE machine(target, reader, settings);
    machine.set_notes(true);
    if (padding) {
        machine.set_device_padding(*padding);
    }
    SVF_STATEMENT statement;
    while (reader.next(statement)) {
        if (!machine.execute(statement)) {
            return machine.result();
        }
    }
    if (!reader.error().empty()) {
        messages.push_back(reader.error());
        return SVF_RESULT::INVALID_FILE;
    }
    machine.finish();
    return machine.result();
}

} // namespace svf_test

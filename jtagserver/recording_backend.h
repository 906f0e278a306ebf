// Recording of a cable's pins: a backend that stands in front of any other backend,
// passes every call through and, while a recording runs, writes each TCK cycle it
// clocks (TMS and TDI as sent, TDO as read back) into two files:
//
//   NAME.csv  the trace table that 'khbench trace' reads: a header "TMS TCK TDI TDO",
//             then one sample per TCK edge (TCK low with the cycle's TMS, TDI and TDO,
//             then TCK high with the same values);
//   NAME.vcd  a Value Change Dump of the four signals tck, tms, tdi and tdo, one TCK
//             period per cycle at the cable's frequency (1 MHz when the cable does not
//             report one), readable by GTKWave, PulseView and 'khbench trace'.
//
// The cycles of successive shifts follow each other without gaps: the files show
// the order and the values of the cycles, not the time that passed between shifts.
// Both files are written through small buffers as the cycles go out, so a long
// shift costs no memory beyond one piece of captured TDO (shifts that capture
// nothing are clocked in pieces of k_record_piece_bits while recording). A write
// failure (disk full) ends the recording, not the shift; it is reported when the
// recording is stopped.
#pragma once

#include "cable_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace khjtag {

class PIN_RECORDER;

class RECORDING_BACKEND : public CABLE_BACKEND {
public:
    // `cable`: the backend that drives the cable; `cable_text`: how the files name the cable.
    RECORDING_BACKEND(std::unique_ptr<CABLE_BACKEND> cable, std::string cable_text);
    ~RECORDING_BACKEND() override;
    RECORDING_BACKEND(const RECORDING_BACKEND&) = delete;
    RECORDING_BACKEND& operator=(const RECORDING_BACKEND&) = delete;

    // Starts writing FOLDER/NAME.csv and FOLDER/NAME.vcd (created or emptied).
    // `start_state`: the TAP state before the first recorded cycle, noted in the VCD.
    // False with `error` set when a file cannot be created.
    bool start_recording(const std::string& folder, const std::string& name, const std::string& start_state,
                         std::string& error);
    // Completes and closes both files; false with `error` set when a write failed.
    bool stop_recording(std::string& error);
    bool recording() const { return m_recorder != nullptr; }

    TPC_ERROR prepare(bool& fresh) override;
    TPC_ERROR shift(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint64_t nbits) override;
    CABLE_CAPABILITIES capabilities() const override;
    std::string last_error() const override;

private:
    std::unique_ptr<CABLE_BACKEND> m_cable;   // the backend that drives the cable
    std::string m_cable_text;                 // cable name and port, for the VCD
    std::unique_ptr<PIN_RECORDER> m_recorder; // the files, while a recording runs
    std::vector<uint8_t> m_piece_tdo;         // TDO of a piece nobody asked for
};

// Cycles a write-only shift is clocked in while recording (a multiple of 8).
constexpr uint64_t k_record_piece_bits = uint64_t(1) << 18;

} // namespace khjtag

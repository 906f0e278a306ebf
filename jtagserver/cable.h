// One cable of the server: its configuration, its backend, the TAP state the server
// follows on it, and the operations a client may run on it (register scans, raw
// sequences, Run-Test/Idle clocks, chain scan). Locks are kept by the server; a
// cable only runs what it is given.
//
// Operations that capture nothing may be queued (`may_queue`): their cycles wait in
// the stream buffer and go to the cable in one transaction with the next operation
// that captures, with an explicit flush(), or when the queue outgrows one cable
// transaction. The cable sees exactly the same cycles in the same order; only the
// moment changes.
#pragma once

#include "cable_backend.h"
#include "server_config.h"
#include "tpc/tpc_tap.h"

#include <chrono>
#include <memory>
#include <vector>

namespace khjtag {

struct CHAIN_DEVICE {
    uint32_t idcode;    // 0 for a device in BYPASS after reset
    uint32_t ir_length; // 0 when it cannot be told apart
};

class CABLE {
public:
    CABLE(CABLE_CONFIG config, std::unique_ptr<CABLE_BACKEND> backend);

    const CABLE_CONFIG& config() const { return m_config; }
    CABLE_BACKEND& backend() { return *m_backend; }

    // Instruction (`instruction` true) or data register scan of nbits from the current
    // state, ending in Run-Test/Idle. tdi null shifts ones (tdi_ones) or zeros; tdo
    // (may be null) receives nbits captured bits.
    TPC_ERROR scan_register(bool instruction, uint32_t nbits, const uint8_t* tdi, bool tdi_ones, uint8_t* tdo,
                            bool may_queue = false);
    // Raw stream; the TAP state is followed through it. With `from_idle` the TAP is first
    // taken from its current state to Run-Test/Idle, where the stream starts.
    TPC_ERROR sequence(uint32_t nbits, const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo,
                       bool may_queue = false, bool from_idle = false);
    // Moves to Run-Test/Idle and clocks `cycles` cycles there.
    TPC_ERROR run_test_idle(uint32_t cycles, bool may_queue = false);
    // A new holder starts its session: whatever happened to the devices since the last stream
    // (a power cycle leaves a TAP in Test-Logic-Reset) is unknown, so the next stream starts
    // with a reset into Run-Test/Idle.
    void forget_tap_state() { m_state_known = false; }
    // Sends the queued cycles, if any.
    TPC_ERROR flush();
    bool has_queued() const { return m_length > 0; }
    // TCK cycles queued (0 when none).
    uint64_t queued_cycles() const { return m_length; }
    // When the oldest queued cycles were queued.
    std::chrono::steady_clock::time_point queued_since() const { return m_queued_since; }
    // Finds the devices of the chain: IDCODE/BYPASS capture after reset, then the total
    // instruction register length. TPC_BAD_JTAG_CHAIN when TDO makes no sense.
    TPC_ERROR scan_chain();

    bool scanned() const { return m_scanned; }
    const std::vector<CHAIN_DEVICE>& devices() const { return m_devices; }
    TPC_TAP_STATE state() const { return m_state; }
    // False when the next stream starts with a reset (new connection, new session, failure).
    bool state_known() const { return m_state_known; }
    // Text of the last failure.
    const std::string& last_error() const { return m_error; }

private:
    // Stream under construction: m_tms/m_tdi hold `m_length` cycles.
    TPC_ERROR begin_stream(uint64_t payload_bits);
    void append_path(TPC_TAP_STATE to);
    void append_constant(uint64_t cycles, bool tms, bool tdi);
    // Queues the stream when allowed, else sends it (capturing TDO when asked).
    TPC_ERROR end_stream(bool capture, bool may_queue);
    TPC_ERROR run_stream(bool capture);

    CABLE_CONFIG m_config;                                // from the configuration file
    std::unique_ptr<CABLE_BACKEND> m_backend;             // the cable
    TPC_TAP_STATE m_state = TPC_TAP_RST;                  // TAP state after the last stream
    bool m_state_known = false;                           // false until the first stream (and after failures)
    bool m_scanned = false;                               // m_devices is valid
    std::vector<CHAIN_DEVICE> m_devices;                  // last chain scan, position 0 nearest TDI
    std::vector<uint8_t> m_tms;                           // stream TMS
    std::vector<uint8_t> m_tdi;                           // stream TDI
    std::vector<uint8_t> m_tdo;                           // stream TDO
    uint64_t m_length = 0;                                // cycles in the stream (queued ones included)
    std::chrono::steady_clock::time_point m_queued_since; // first queued cycle
    std::string m_error;                                  // last failure
};

} // namespace khjtag

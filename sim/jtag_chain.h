// One simulated JTAG cable: the devices between its TDI and TDO.
//
// `step` applies one TCK cycle: every device drives TDO from its state before the edge, device k's TDI is
// device k-1's TDO (the first device's is the cable's TDI), then every device takes the edge. The cable
// reads the last device's TDO; an empty chain is a wire from TDI to TDO.
//
// `shift` runs a whole TMS/TDI vector (XVC order: bit i is the i-th TCK cycle, TDO bit i is the value
// before the i-th rising edge). While every device sits in Shift-DR and TMS stays low, the run is handed
// to the devices' registers as one bulk shift, device by device from TDI to TDO.
//
// The devices are switched by the bench (the kestrel's chain order, slot power); a device switched in
// takes the state the cable's own TAP tracker is in, so all devices on a cable stay in step.
#pragma once

#include "bits.h"
#include "tap.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace khsim {

class jtag_chain {
public:
    explicit jtag_chain(std::string name) : m_name(std::move(name)) {}

    const std::string& name() const { return m_name; }
    tap_state cable_state() const { return m_cable_state; }
    const std::vector<tap_device*>& devices() const { return m_devices; }
    void set_devices(const std::vector<tap_device*>& devices);

    bool tdo(bool tdi) const;      // what the cable reads before the next edge
    bool step(bool tms, bool tdi); // one TCK cycle; returns TDO before the edge
    void shift(const bit_vector& tms, const bit_vector& tdi, bit_vector& tdo);
    void reset(); // TRST: every device to Test-Logic-Reset
    std::uint64_t cycles() const { return m_cycles; }
    // Requests the cable servers answered on this cable (XVC getinfo:, settck:, shift:;
    // remote_bitbang reads of TDO): the round trips a client waited for.
    void count_request() { ++m_requests; }
    std::uint64_t requests() const { return m_requests; }
    // A fault asks the cable server to close the connection that is shifting, without an
    // answer, as a cable that fails in the middle of a scan; taken by that server.
    void request_drop() { m_drop_requested = true; }
    bool take_drop_request() { return std::exchange(m_drop_requested, false); }
    // Connections of the cable servers (XVC, remote_bitbang) open on this cable. A client that
    // closed its connection may leave bytes the server has not clocked yet; they are clocked
    // before the connection is counted out.
    void attach_client() { ++m_clients; }
    void detach_client() { --m_clients; }
    unsigned clients() const { return m_clients; }

private:
    bool all_in_shift_dr() const;
    void bulk_shift_dr(const bit_vector& tdi, std::size_t offset, std::size_t count, bit_vector& tdo);

    std::string m_name;                       // "hub" or "dut"
    std::vector<tap_device*> m_devices;       // TDI side first
    tap_state m_cable_state = tap_state::RST; // TAP state implied by the cable's TMS
    std::uint64_t m_cycles = 0;               // TCK cycles seen
    std::uint64_t m_requests = 0;             // requests answered by the cable servers
    bool m_drop_requested = false;            // close the shifting connection (fault)
    unsigned m_clients = 0;                   // open cable-server connections
    std::vector<bool> m_outputs;              // per-device TDO during a step
    bit_vector m_stage_a, m_stage_b;          // fast-path stream buffers
};

} // namespace khsim

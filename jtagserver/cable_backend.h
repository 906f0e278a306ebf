// The one interface through which khjtagserver drives a cable: shift a TMS/TDI
// stream of any length and get TDO back. A backend splits long streams into the
// pieces its cable takes; it reconnects by itself after a failure.
#pragma once

#include "tpc/tpc.h"

#include <cstdint>
#include <string>

namespace khjtag {

struct CABLE_CAPABILITIES {
    uint64_t max_shift_bits = 0; // bits per cable transaction (0 until connected)
    uint32_t tck_hz = 0;         // TCK frequency in use (0: unknown)
};

class CABLE_BACKEND {
public:
    virtual ~CABLE_BACKEND() = default;
    // Opens the cable when it is not open; `fresh` tells that it was (re)opened, so the
    // TAP state is unknown. TPC_HARDWARE_UNAVAILABLE when the cable cannot be reached.
    virtual TPC_ERROR prepare(bool& fresh) = 0;
    // Shifts nbits cycles on a prepared cable: TMS and TDI bit i in cycle i (tdi null:
    // zeros); tdo (may be null) receives the TDO value before each rising edge.
    // TPC_HARDWARE_UNAVAILABLE when the cable is lost, TPC_NOT_RESPONDING when it
    // answers wrongly; either closes the cable.
    virtual TPC_ERROR shift(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint64_t nbits) = 0;
    virtual CABLE_CAPABILITIES capabilities() const = 0;
    // Text of the last failure, for the error info sent to clients.
    virtual std::string last_error() const = 0;
};

} // namespace khjtag

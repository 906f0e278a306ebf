// Cable backend for a Xilinx-style Virtual Cable server, protocol XVC 1.0, over TCP.
#pragma once

#include "cable_backend.h"

#include <sys/uio.h>
#include <vector>

namespace khjtag {

class XVC_BACKEND : public CABLE_BACKEND {
public:
    // address "host:port"; tck_hz 0 leaves the cable's frequency; budget_per_vector:
    // the advertised size holds for TMS and TDI each, not for both together; spin_us:
    // busy-wait for an answer this long before sleeping on the socket.
    XVC_BACKEND(std::string address, uint32_t tck_hz, bool budget_per_vector, uint32_t spin_us = 0);
    ~XVC_BACKEND() override;
    XVC_BACKEND(const XVC_BACKEND&) = delete;
    XVC_BACKEND& operator=(const XVC_BACKEND&) = delete;

    TPC_ERROR prepare(bool& fresh) override;
    TPC_ERROR shift(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint64_t nbits) override;
    CABLE_CAPABILITIES capabilities() const override;
    std::string last_error() const override { return m_error; }
    // Number of "shift:" commands sent so far.
    uint64_t shift_commands() const { return m_shift_commands; }

private:
    TPC_ERROR connect_cable();
    void disconnect();
    TPC_ERROR fail(TPC_ERROR code, const std::string& reason);
    void set_io_timeout(int seconds);
    bool send_all(const uint8_t* data, size_t size);
    bool receive_all(uint8_t* data, size_t size);
    bool send_parts(iovec* parts, size_t count);
    TPC_ERROR shift_piece(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint32_t nbits);

    std::string m_address;          // host:port of the cable server
    uint32_t m_tck_hz;              // requested TCK, 0 = unchanged
    bool m_budget_per_vector;       // the getinfo size counts per vector
    uint32_t m_spin_us;             // busy-wait before a blocking receive
    int m_fd = -1;                  // connection, -1 when closed
    uint32_t m_vector_bytes = 0;    // bytes per TMS (and per TDI) vector in one shift
    uint32_t m_actual_tck_hz = 0;   // frequency the cable server confirmed
    uint64_t m_shift_commands = 0;  // statistics
    int m_io_timeout_s = 0;         // send/receive time-out set on m_fd
    std::string m_error;            // last failure
    std::vector<uint8_t> m_zeros;   // TDI of a piece shifted without TDI
    std::vector<uint8_t> m_discard; // answer of a piece whose TDO nobody wants
};

} // namespace khjtag

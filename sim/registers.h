// Data registers with behaviour supplied by their owner.
//
// `callback_register` is a fixed-length shift register whose Capture loads what a function returns and
// whose Update hands the shifted contents to a function: the kestrel, the hub and the controller build
// their registers from it. `stream_register` is an endless sink for configuration data: every bit shifted
// in is handed on (in bulk on the fast path), TDO reads 0, and the last 64 bits and the count are kept.
// `load_register` is the CONFIG_LOAD register of a configuration port (the controller's, a DUT's loader):
// a stream register that keeps what it receives while a load runs, up to the configuration memory's size.
#pragma once

#include "tap.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace khsim {

class callback_register : public shift_register {
public:
    using capture_fn = std::function<std::uint64_t()>;
    using update_fn = std::function<void(const shift_register&)>;
    callback_register(std::size_t length, capture_fn on_capture, update_fn on_update)
        : shift_register(length), m_capture(std::move(on_capture)), m_update(std::move(on_update)) {}

protected:
    std::uint64_t capture_value() override { return m_capture ? m_capture() : 0; }
    void on_update() override {
        if (m_update) {
            m_update(*this);
        }
    }

private:
    capture_fn m_capture; // value at Capture-DR
    update_fn m_update;   // action at Update-DR
};

class stream_register : public data_register {
public:
    // Receives bits [offset, offset + count) of `bits` as they are shifted in.
    using sink_fn = std::function<void(const bit_vector& bits, std::size_t offset, std::size_t count)>;
    using update_fn = std::function<void(const stream_register&)>;
    stream_register(sink_fn sink, update_fn on_update)
        : m_sink(std::move(sink)), m_update(std::move(on_update)) {}

    void capture() override {
        m_count = 0;
        m_last = 0;
    }
    bool tdo() const override { return false; }
    void shift(bool tdi) override;
    void shift_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count, bit_vector& out,
                    std::size_t out_offset) override;
    void update() override {
        if (m_update) {
            m_update(*this);
        }
    }

    std::uint64_t count() const { return m_count; }    // bits since Capture-DR
    std::uint64_t last_bits() const { return m_last; } // the last 64 bits, the newest in the top bit

private:
    sink_fn m_sink;            // consumer of the data
    update_fn m_update;        // action at Update-DR
    std::uint64_t m_count = 0; // bits shifted since capture
    std::uint64_t m_last = 0;  // last 64 bits shifted
    bit_vector m_one{1};       // single-bit hand-over buffer
};

class load_register : public stream_register {
public:
    explicit load_register(std::size_t max_bits);

    void start();  // CONFIG_START: an empty load begins
    void cancel(); // the load ends without an image (NCONFIG, the loader stops)
    bool loading() const { return m_loading; }
    // CONFIG_STARTUP: ends the load with the bytes received (bit 0 of byte 0 first); false, and no bytes,
    // when more came than the configuration memory holds.
    bool finish(std::vector<std::uint8_t>& bytes);

private:
    void take(const bit_vector& bits, std::size_t offset, std::size_t count);

    std::size_t m_max_bits;      // size of the configuration memory
    bool m_loading = false;      // between CONFIG_START and CONFIG_STARTUP
    bool m_overflow = false;     // more came than m_max_bits
    bit_vector m_load;           // bits received
    std::size_t m_load_bits = 0; // valid bits in m_load
};

} // namespace khsim

// IEEE 1149.1 TAP controller and data registers of one simulated device.
//
// Every device on a simulated cable owns a `tap_device`: the sixteen-state controller, a 10-bit (or
// other) instruction register and the data register its instruction selects. Actions follow the
// standard's timing: Capture and Shift act on the rising TCK edge taken *in* that state, Update acts when
// the controller enters Update-xR, Test-Logic-Reset acts when it is entered. The value a device drives on
// TDO before an edge is bit 0 of the register being shifted (only in Shift-IR or Shift-DR).
//
// `shift_bulk` is the fast path: a run of edges that all stay in Shift-DR moves whole words through the
// register instead of single bits.
#pragma once

#include "bits.h"

#include <cstdint>
#include <string>

namespace khsim {

enum class tap_state : std::uint8_t {
    RST,
    RTI,
    DR,
    CDR,
    SDR,
    E1DR,
    PDR,
    E2DR,
    UDR,
    IR,
    CIR,
    SIR,
    E1IR,
    PIR,
    E2IR,
    UIR
};

tap_state next_tap_state(tap_state from, bool tms);
const char* tap_state_name(tap_state state);

// A data register as the TAP sees it.
class data_register {
public:
    virtual ~data_register() = default;
    virtual void capture() = 0;
    virtual bool tdo() const = 0;
    virtual void shift(bool tdi) = 0;
    // `count` edges in Shift-DR: input bits in[in_offset..), output (TDO before each edge) to out.
    virtual void shift_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count, bit_vector& out,
                            std::size_t out_offset);
    virtual void update() {}
};

// A fixed-length shift register; subclasses decide what a capture loads and what an update does.
class shift_register : public data_register {
public:
    explicit shift_register(std::size_t length) : m_bits(length) {}
    void capture() override;
    bool tdo() const override { return m_bits.get(0); }
    void shift(bool tdi) override;
    void shift_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count, bit_vector& out,
                    std::size_t out_offset) override;
    void update() override;

    std::size_t length() const { return m_bits.size(); }
    const bit_vector& bits() const { return m_bits; }
    std::uint64_t value() const { return m_bits.get_bits(0, 64); }
    std::uint64_t shifted() const { return m_shifted; } // edges in Shift-DR since the last capture

protected:
    virtual std::uint64_t capture_value() { return 0; } // loaded at Capture (up to 64 bits)
    virtual void on_update() {}

    bit_vector m_bits;           // register contents, bit 0 nearest TDO
    std::uint64_t m_shifted = 0; // bits shifted since capture

private:
    bit_vector m_scratch; // fast-path work area
};

// Register that captures a fixed value and ignores updates (BYPASS captures 0, IDCODE the code).
class constant_register : public shift_register {
public:
    constant_register(std::size_t length, std::uint64_t value) : shift_register(length), m_value(value) {}
    void set_value(std::uint64_t value) { m_value = value; }

protected:
    std::uint64_t capture_value() override { return m_value; }

private:
    std::uint64_t m_value; // captured value
};

// A device with a TAP controller. Subclasses map instructions to data registers and react to events.
class tap_device {
public:
    tap_device(std::string name, unsigned ir_length, std::uint32_t ir_capture, std::uint32_t reset_ir);
    virtual ~tap_device() = default;
    tap_device(const tap_device&) = delete;
    tap_device& operator=(const tap_device&) = delete;

    const std::string& name() const { return m_name; }
    tap_state state() const { return m_state; }
    void set_state(tap_state state) { m_state = state; }
    std::uint32_t instruction() const { return m_ir; }
    unsigned ir_length() const { return m_ir_length; }

    bool tdo() const; // driven before the next edge
    void clock(bool tms, bool tdi);
    // Fast path: `count` edges with TMS low while in Shift-DR.
    void shift_dr_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count, bit_vector& out,
                       std::size_t out_offset);
    void reset_tap(); // power-on or TRST: Test-Logic-Reset
    // Entries into Test-Logic-Reset driven by TMS (a cable's reset sequence).
    std::uint64_t tms_resets() const { return m_tms_resets; }
    // Forget the register chosen at Capture-DR (its owner is about to change or go away).
    void invalidate_dr() { m_dr = nullptr; }

protected:
    virtual data_register& select_dr(std::uint32_t instruction) = 0;
    virtual void on_update_ir(std::uint32_t /*instruction*/) {}
    virtual void on_test_logic_reset() {}
    virtual void on_run_test_idle() {}

    constant_register m_bypass{1, 0}; // BYPASS register, shared by unused instructions

private:
    std::string m_name;         // for state reports
    unsigned m_ir_length;       // instruction register width
    std::uint32_t m_ir_capture; // value loaded at Capture-IR (bits 1..0 = 01)
    std::uint32_t m_reset_ir;   // instruction after Test-Logic-Reset (IDCODE)
    tap_state m_state = tap_state::RST;
    std::uint32_t m_ir;             // current instruction
    bit_vector m_ir_shift;          // instruction shift register
    data_register* m_dr = nullptr;  // register chosen at Capture-DR
    std::uint64_t m_tms_resets = 0; // entries into Test-Logic-Reset by TMS
};

} // namespace khsim

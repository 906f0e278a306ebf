// DUT: TAP instructions, the NCONFIG/NSTATUS/CONDONE behaviour around the configuration engine, the test
// design's user-mode results and the key-programming instructions.
#include "dut.h"

#include <algorithm>

namespace khsim {

namespace {

constexpr std::size_t k_max_key_file_bits = 8 * 65536; // an EKP is a few hundred bytes

// A result string as the test design returns it: the text's bytes, least significant first.
std::uint64_t text_value(const std::string& text) {
    std::uint64_t value = 0;
    // Only the first eight characters fit. Shorter text leaves the high bytes zero, so "OSC" gives
    // 0x43534F.
    for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
        value |= std::uint64_t{static_cast<std::uint8_t>(text[i])} << (8 * i);
    }
    return value;
}

} // namespace

dut_device::dut_device(std::string name, std::uint32_t idcode)
    : tap_device(std::move(name), 10, 0x001, k_ir_idcode), m_idcode(32, idcode), m_idcode_value(idcode),
      m_key_loader(
          [this](const bit_vector& bits, std::size_t offset, std::size_t count) {
              // Bits shifted while no key load is in progress are dropped.
              if (!m_key_loading) {
                  return;
              }
              // Going over the limit aborts the load and marks it failed. Because m_key_loading is
              // then false, the rest of the scan is dropped as well.
              if (m_key_bits + count > k_max_key_file_bits) {
                  m_key_loading = false;
                  m_key_failed = true;
                  m_key_error = "key file too large";
                  return;
              }
              // The buffer at least doubles when it grows, so it can be longer than m_key_bits;
              // only m_key_bits of it are valid.
              if (m_key_buffer.size() < m_key_bits + count) {
                  m_key_buffer.resize(std::max(m_key_bits + count, m_key_buffer.size() * 2));
              }
              copy_bits(m_key_buffer, m_key_bits, bits, offset, count);
              m_key_bits += count;
          },
          nullptr),
      m_key_status(
          32,
          [this]() -> std::uint64_t {
              // Bit 0 means a key is held, bit 1 that the last commit failed, and bit 2 that a
              // load is in progress.
              return (m_key ? 1U : 0U) | (m_key_failed ? 2U : 0U) | (m_key_loading ? 4U : 0U);
          },
          nullptr) {}

data_register& dut_device::select_dr(std::uint32_t instruction) {
    // The serial flash loader gets the first pick. While it runs, its registers take precedence
    // over the DUT's own for the instructions it claims.
    if (data_register* loader = m_sfl.select_dr(instruction)) {
        return *loader;
    }
    switch (instruction) {
    case k_ir_idcode:
        return m_idcode;
    case k_ir_key_load:
        return m_key_loader;
    case k_ir_key_status:
        return m_key_status;
    default:
        return m_bypass;
    }
}

void dut_device::on_update_ir(std::uint32_t instruction) {
    // The DR is invalidated before the loader sees CONFIG_STARTUP.
    if (instruction == dut_loader::k_ir_config_startup) {
        invalidate_dr(); // a loader that starts brings a hub of its own
    }
    if (m_sfl.on_update_ir(instruction, m_idcode_value)) {
        // A JTAG load takes over: the running design (or a failed boot) is cleared.
        m_config.restart();
        m_nstatus = true;
        m_condone = false;
        m_condone_due.reset();
        m_resetting = false;
    }
    // This switch runs even after a loader takeover, so any instruction handled in both places
    // gets both effects.
    switch (instruction) {
    case k_ir_pulse_nconfig:
        pulse_nconfig();
        break;
    case k_ir_key_start:
        // A new start during a load discards whatever that load had gathered.
        m_key_loading = true;
        m_key_failed = false;
        m_key_error.clear();
        m_key_buffer = bit_vector();
        m_key_bits = 0;
        break;
    case k_ir_key_commit:
        commit_key();
        break;
    case k_ir_key_clear:
        // Clearing the key leaves the failure bit and the error text as they are.
        m_key.reset();
        break;
    default:
        break;
    }
}

// A commit with no load in progress does nothing. The buffer is cut to the received bits and
// packed into bytes, so 20 bits give 3 bytes. On failure the key held before is kept.
void dut_device::commit_key() {
    if (!m_key_loading) {
        return;
    }
    m_key_loading = false;
    std::vector<std::uint8_t> bytes((m_key_bits + 7) / 8);
    m_key_buffer.resize(m_key_bits);
    m_key_buffer.to_bytes(bytes.data());
    m_key_buffer = bit_vector();
    std::uint32_t key_check = 0;
    m_key_failed = !parse_key_file(bytes, m_idcode_value, key_check, m_key_error);
    if (!m_key_failed) {
        m_key = key_check;
    }
}

// Every pin, key and loader state returns to its power-on value before the boot hook runs, so the
// hook sees a ready device with no key.
void dut_device::power_on() {
    reset_tap();
    m_nstatus = true;
    m_condone = false;
    m_condone_due.reset();
    m_reads_left = 0;
    m_resetting = false;
    m_key.reset(); // the key is volatile
    m_key_loading = false;
    m_key_failed = false;
    m_key_error.clear();
    m_config.restart();
    m_sfl.stop();
    if (m_boot) {
        m_boot(*this);
    }
}

void dut_device::pulse_nconfig() {
    ++m_pulses;
    m_nstatus = false;
    m_condone = false;
    m_condone_due.reset();
    m_resetting = true;
    // With the default of 2, the next two status reads return NSTATUS low and count down 2→1→0.
    // The third read raises NSTATUS and calls the boot hook.
    m_reads_left = m_nstatus_low_reads;
    m_config.restart();
    m_sfl.stop();
}

std::uint32_t dut_device::read_status() {
    ++m_status_reads;
    // The CONDONE deadline is checked first, so the read that passes it already reports CONDONE
    // high.
    if (m_condone_due && std::chrono::steady_clock::now() >= *m_condone_due) {
        m_condone_due.reset();
        m_condone = true;
    }
    // With the stuck fault, m_resetting stays true and the count never moves, so NSTATUS stays low
    // until power-on or a loader takeover.
    if (m_resetting && !m_nstatus_stuck) {
        if (m_reads_left == 0) {
            m_nstatus = true;
            m_resetting = false;
            m_config.restart();
            if (m_boot) {
                m_boot(*this);
            }
        } else {
            --m_reads_left;
        }
    }
    return (m_nstatus ? 1U : 0U) | (m_condone ? 2U : 0U);
}

void dut_device::config_data(const config_clocking& clocking, const bit_vector& bits, std::size_t offset,
                             std::size_t count) {
    // Data is ignored while NSTATUS is low or once the engine has finished or failed.
    if (!m_nstatus || m_config.state() != config_engine::phase::receiving) {
        return;
    }
    m_config.data(clocking, config_identity(), bits, offset, count);
    settle_config();
}

config_device dut_device::config_identity() const {
    config_device device;
    device.idcode = m_idcode_value;
    device.key_check = m_key;
    // The fault inverts a held key so that it cannot match. A device without a key still presents
    // none.
    if (m_wrong_key && m_key) {
        device.key_check = ~*m_key;
    }
    device.keys = m_key_rule;
    return device;
}

void dut_device::settle_config() {
    switch (m_config.state()) {
    case config_engine::phase::failed:
        m_nstatus = false;
        m_condone = false;
        m_condone_due.reset();
        break;
    case config_engine::phase::done:
        // The guard keeps data arriving after completion from restarting a pending CONDONE delay
        // or raising a stuck CONDONE.
        if (m_condone_stuck || m_condone || m_condone_due) {
            break;
        }
        if (m_condone_delay.count() > 0) {
            m_condone_due = std::chrono::steady_clock::now() + m_condone_delay;
        } else {
            m_condone = true;
        }
        break;
    default:
        break;
    }
}

void dut_device::begin_active_boot() {
    m_config.restart();
    m_nstatus = true;
    m_condone = false;
    m_condone_due.reset();
    m_resetting = false;
}

bool dut_device::active_boot_data(unsigned width, const bit_vector& bits, std::size_t offset,
                                  std::size_t count) {
    if (!m_nstatus || m_config.state() != config_engine::phase::receiving) {
        return false;
    }
    config_clocking clocking;
    clocking.width = width;
    clocking.active = true;
    m_config.data(clocking, config_identity(), bits, offset, count);
    settle_config();
    // This returns false once the stream has failed or completed, which tells the bench to stop
    // feeding.
    return m_nstatus && m_config.state() == config_engine::phase::receiving;
}

void dut_device::end_active_boot() {
    // Ending while still receiving counts as a truncated image. A completed or failed stream keeps
    // its pins.
    if (m_config.state() == config_engine::phase::receiving) {
        // The device ran out of data without a complete image: it signals an error.
        m_nstatus = false;
        m_condone = false;
        m_condone_due.reset();
    }
}

std::uint32_t dut_device::data_count() const {
    const std::uint64_t count =
        m_config.state() == config_engine::phase::failed ? m_config.failed_at() : m_config.cycles();
    // The cycle count is clamped to 32 bits, so anything larger reads as 0xFFFFFFFF.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFF));
}

bool dut_device::in_usermode() const {
    // User mode needs CONDONE high, a completed stream and the "dut_test" design; a delayed
    // CONDONE defers it.
    return m_condone && m_config.state() == config_engine::phase::done &&
           m_config.design().kind == "dut_test";
}

void dut_device::usermode_select(std::uint32_t selector) {
    // Only the remote-update selector acts, and always toward page 1. The counter counts updates
    // even when no hook is set.
    if (selector != k_usermode_remote_update || !in_usermode()) {
        return;
    }
    ++m_remote_updates;
    if (m_remote_update) {
        m_remote_update(*this, 1);
    }
}

std::uint64_t dut_device::usermode_data(std::uint32_t selector) const {
    if (!in_usermode()) {
        return 0;
    }
    std::uint64_t value = 0;
    switch (selector) {
    case k_usermode_const:
        value = text_value(m_config.design().const_string);
        break;
    case k_usermode_osc:
        value = text_value("OSC");
        break;
    case k_usermode_jtag:
        value = m_idcode_value;
        break;
    default:
        break;
    }
    // An unset fault compares unequal to every selector, so answers are inverted only for the
    // configured one.
    return m_wrong_usermode == selector ? ~value : value;
}

} // namespace khsim

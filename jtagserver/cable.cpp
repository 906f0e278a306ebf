// Cable operations. Each operation becomes one TMS/TDI stream: when the TAP state is
// unknown (new or lost cable connection) it starts with a reset into Run-Test/Idle,
// then the shortest path to the shift state, the payload, and the way back to
// Run-Test/Idle. The stream goes to the backend in one call, which packs it into as
// few cable transactions as the cable allows. The server follows the TAP state from
// the TMS bits, so raw sequences may leave the TAP anywhere. Operations that capture
// nothing may stay queued in the stream buffer and go out in front of the next one,
// saving a cable round trip each: as long as the queue fits in one cable transaction
// (the backend's max_shift_bits, at most k_queue_limit_bits), so that a configuration
// stream and the status read after it go out together.
#include "cable.h"

#include "tpc/tpc_bits.h"

#include <algorithm>
#include <cstring>

namespace khjtag {

namespace {

constexpr uint32_t k_ir_flush_bits = 4096;        // longer than any instruction register chain
constexpr uint64_t k_max_stream_prefix = 16;      // reset, path and exit cycles around a payload
constexpr uint64_t k_queue_min_bits = 1u << 16;   // queued whatever the cable's transaction
constexpr uint64_t k_queue_limit_bits = 1u << 23; // longer write-only streams go out at once (2 MiB held)

} // namespace

CABLE::CABLE(CABLE_CONFIG config, std::unique_ptr<CABLE_BACKEND> backend)
    : m_config(std::move(config)), m_backend(std::move(backend)) {}

TPC_ERROR CABLE::begin_stream(uint64_t payload_bits) {
    bool fresh = false;
    const TPC_ERROR prepared = m_backend->prepare(fresh);
    if (prepared != TPC_OK) {
        m_state_known = false;
        m_error = m_backend->last_error();
        return prepared;
    }
    if (fresh) {
        m_state_known = false;
    }
    const size_t bytes = (m_length + payload_bits + 2 * k_max_stream_prefix + 7) / 8;
    if (m_length == 0) {
        m_queued_since = std::chrono::steady_clock::now();
        m_tms.assign(bytes, 0);
        m_tdi.assign(bytes, 0);
    } else if (bytes > m_tms.size()) {
        m_tms.resize(bytes, 0);
        m_tdi.resize(bytes, 0);
    }
    if (!m_state_known) {
        append_constant(5, true, false);
        append_constant(1, false, false);
        m_state = TPC_TAP_RTI;
        m_state_known = true;
    }
    return TPC_OK;
}

void CABLE::append_path(TPC_TAP_STATE to) {
    const TPC_TAP_PATH path = tpc_tap_path(m_state, to);
    for (unsigned i = 0; i < path.cycles; ++i) {
        tpc_put_bit(m_tms.data(), m_length++, (path.tms >> i) & 1u);
    }
    m_state = to;
}

void CABLE::append_constant(uint64_t cycles, bool tms, bool tdi) {
    if (tms) {
        tpc_fill_bits(m_tms.data(), m_length, cycles, true);
    }
    if (tdi) {
        tpc_fill_bits(m_tdi.data(), m_length, cycles, true);
    }
    m_length += cycles;
}

TPC_ERROR CABLE::end_stream(bool capture, bool may_queue) {
    // A queue longer than one cable transaction saves no round trip: it goes out now.
    const uint64_t limit =
        std::clamp<uint64_t>(m_backend->capabilities().max_shift_bits, k_queue_min_bits, k_queue_limit_bits);
    if (!capture && may_queue && m_length < limit) {
        return TPC_OK;
    }
    return run_stream(capture);
}

TPC_ERROR CABLE::run_stream(bool capture) {
    if (capture) {
        m_tdo.assign(m_tms.size(), 0);
    }
    const TPC_ERROR result =
        m_backend->shift(m_tms.data(), m_tdi.data(), capture ? m_tdo.data() : nullptr, m_length);
    m_length = 0;
    if (result != TPC_OK) {
        m_state_known = false;
        m_error = m_backend->last_error();
    }
    return result;
}

TPC_ERROR CABLE::flush() {
    return m_length == 0 ? TPC_OK : run_stream(false);
}

TPC_ERROR CABLE::scan_register(bool instruction, uint32_t nbits, const uint8_t* tdi, bool tdi_ones,
                               uint8_t* tdo, bool may_queue) {
    const TPC_ERROR begun = begin_stream(nbits);
    if (begun != TPC_OK) {
        return begun;
    }
    append_path(instruction ? TPC_TAP_SIR : TPC_TAP_SDR);
    const uint64_t start = m_length;
    if (tdi) {
        tpc_copy_bits(m_tdi.data(), start, tdi, 0, nbits);
    } else if (tdi_ones) {
        tpc_fill_bits(m_tdi.data(), start, nbits, true);
    }
    m_length += nbits;
    tpc_put_bit(m_tms.data(), m_length - 1, true); // last bit leaves through Exit1
    append_constant(1, true, false);               // Update
    append_constant(1, false, false);              // Run-Test/Idle
    m_state = TPC_TAP_RTI;
    const TPC_ERROR result = end_stream(tdo != nullptr, may_queue);
    if (result == TPC_OK && tdo) {
        tpc_copy_bits(tdo, 0, m_tdo.data(), start, nbits);
    }
    return result;
}

TPC_ERROR CABLE::sequence(uint32_t nbits, const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo,
                          bool may_queue, bool from_idle) {
    const TPC_ERROR begun = begin_stream(nbits);
    if (begun != TPC_OK) {
        return begun;
    }
    if (from_idle) {
        append_path(TPC_TAP_RTI);
    }
    const uint64_t start = m_length;
    tpc_copy_bits(m_tms.data(), start, tms, 0, nbits);
    if (tdi) {
        tpc_copy_bits(m_tdi.data(), start, tdi, 0, nbits);
    }
    m_length += nbits;
    m_state = tpc_tap_walk(m_state, tms, nbits);
    const TPC_ERROR result = end_stream(tdo != nullptr, may_queue);
    if (result == TPC_OK && tdo) {
        tpc_copy_bits(tdo, 0, m_tdo.data(), start, nbits);
    }
    return result;
}

TPC_ERROR CABLE::run_test_idle(uint32_t cycles, bool may_queue) {
    const TPC_ERROR begun = begin_stream(cycles);
    if (begun != TPC_OK) {
        return begun;
    }
    append_path(TPC_TAP_RTI);
    append_constant(cycles, false, false);
    return m_length == 0 ? TPC_OK : end_stream(false, may_queue);
}

TPC_ERROR CABLE::scan_chain() {
    const TPC_ERROR flushed = flush();
    if (flushed != TPC_OK) {
        return flushed;
    }
    m_scanned = false;
    m_devices.clear();
    m_state_known = false; // start from a reset: every device shows IDCODE or BYPASS
    const uint32_t dr_bits = (m_config.max_devices + 1) * 32;
    std::vector<uint8_t> ones((dr_bits + 7) / 8, 0xFF);
    std::vector<uint8_t> dr_out(ones.size(), 0);
    TPC_ERROR result = scan_register(false, dr_bits, ones.data(), false, dr_out.data());
    if (result != TPC_OK) {
        return result;
    }
    // A TDO that never changes says more than "no chain found": what usually causes it.
    const size_t set_bits = tpc_count_bits(dr_out.data(), dr_bits);
    if (set_bits == 0) {
        m_error = std::string("chain scan: ") + k_tpc_tdo_all_zeros;
        return TPC_BAD_JTAG_CHAIN;
    }
    // Devices leave TDO nearest-to-TDO first; a run of 32 ones is our own TDI coming through.
    std::vector<CHAIN_DEVICE> reversed;
    bool end_found = false;
    for (uint32_t bit = 0; bit < dr_bits && !end_found;) {
        if (!tpc_get_bit(dr_out.data(), bit)) {
            reversed.push_back(CHAIN_DEVICE{0, 0});
            ++bit;
            continue;
        }
        if (bit + 32 > dr_bits) {
            break;
        }
        uint32_t idcode = 0;
        for (uint32_t i = 0; i < 32; ++i) {
            idcode |= static_cast<uint32_t>(tpc_get_bit(dr_out.data(), bit + i)) << i;
        }
        end_found = idcode == 0xFFFFFFFFu;
        if (!end_found) {
            reversed.push_back(CHAIN_DEVICE{idcode, 0});
        }
        bit += 32;
    }
    if (!end_found || reversed.size() > m_config.max_devices) {
        m_error = "chain scan: no end of the chain found (TDO stuck or chain too long)";
        return TPC_BAD_JTAG_CHAIN;
    }
    // Instruction register length: fill with zeros, then count ones until the first comes out.
    std::vector<uint8_t> ir_in(2 * k_ir_flush_bits / 8, 0);
    tpc_fill_bits(ir_in.data(), k_ir_flush_bits, k_ir_flush_bits, true);
    std::vector<uint8_t> ir_out(ir_in.size(), 0);
    result = scan_register(true, 2 * k_ir_flush_bits, ir_in.data(), false, ir_out.data());
    if (result != TPC_OK) {
        return result;
    }
    // Our own zeros come back through a chain; ones only where nothing drives TDO.
    if (set_bits == dr_bits && tpc_count_bits(ir_out.data(), 2 * k_ir_flush_bits) == 2 * k_ir_flush_bits) {
        m_error = std::string("chain scan: ") + k_tpc_tdo_all_ones;
        return TPC_BAD_JTAG_CHAIN;
    }
    uint32_t ir_total = 0;
    while (ir_total < k_ir_flush_bits && !tpc_get_bit(ir_out.data(), k_ir_flush_bits + ir_total)) {
        ++ir_total;
    }
    const bool no_devices = reversed.empty();
    if (ir_total == k_ir_flush_bits || (no_devices != (ir_total == 0)) || ir_total < 2 * reversed.size()) {
        m_error = "chain scan: instruction register length " + std::to_string(ir_total) + " does not fit " +
                  std::to_string(reversed.size()) + " devices";
        return TPC_BAD_JTAG_CHAIN;
    }
    m_devices.assign(reversed.rbegin(), reversed.rend());
    if (m_devices.size() == 1) {
        m_devices[0].ir_length = ir_total;
    }
    m_state_known = false; // leave every device reset, as a chain scan found it
    result = run_test_idle(0);
    m_scanned = result == TPC_OK;
    return result;
}

} // namespace khjtag

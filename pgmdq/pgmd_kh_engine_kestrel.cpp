// PGMD_KH_ENGINE, kestrel access: the debug-hub node search and the kestrel's
// register protocol.
//
// The controller FPGA's debug hub sits behind two user instructions: USER1 selects
// the hub's virtual instruction register (VIR: node instruction in the low
// `ir_length` bits, node address above it), USER0 the data register of the node the
// VIR addresses. After VIR 0 (the hub itself) each 4-bit USER0 capture returns the
// next nibble of the hub's information words: the hub word, then one word per node.
// A register read is IR USER1, DR VIR, IR USER0, DR capture; a write is IR USER1,
// DR VIR, IR USER0, DR shift, and with `commit` the VIR is loaded with the idle
// instruction afterwards so that the write takes effect at once.
//
// Register reads and writes are the bench's hot path, so their scans are sent as one
// TMS/TDI stream (one JTAG client call instead of four to six). The stream holds
// exactly the scans listed above, each from Run-Test/Idle back to Run-Test/Idle, and
// the server first takes the TAP from the state it tracks to Run-Test/Idle, so the
// pins see the same sequence as with one call per scan wherever the TAP was left.
#include "pgmd_kh_engine.h"

#include <vector>

namespace {

constexpr DWORD k_user0 = 12; // USER0: node data register
constexpr DWORD k_user1 = 14; // USER1: virtual instruction register
constexpr DWORD k_hub_manufacturer_mask = 0x3FF00;
constexpr DWORD k_hub_manufacturer = 0x6E00;
constexpr DWORD k_node_id_mask = 0x7F80000; // bits 26..19
constexpr DWORD k_kestrel_node_id = 15;
constexpr DWORD k_kestrel_min_ir_length = 8;
constexpr DWORD k_sfl_min_ir_length = 12;
constexpr DWORD k_sfl_min_version = 3;

DWORD significant_bits(DWORD value) {
    DWORD bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

DWORD node_id_of(DWORD node_word) {
    return (node_word & k_node_id_mask) >> 19;
}

// Instruction and data register scans of the single-device kestrel chain, appended
// to one TMS/TDI stream. Every scan starts and ends in Run-Test/Idle.
class KESTREL_STREAM {
public:
    void instruction(DWORD value) {
        path(0x3, 4); // RTI -> Select-DR -> Select-IR -> Capture-IR -> Shift-IR
        shift_value(10, value);
        path(0x1, 2); // Exit1-IR -> Update-IR -> RTI
    }
    // A data register scan of `bits` bits shifting `value` in (least significant bit
    // first, zeros above bit 63); returns where its bits sit in the stream.
    size_t data(DWORD bits, QWORD value) {
        path(0x1, 3); // RTI -> Select-DR -> Capture-DR -> Shift-DR
        const size_t start = m_length;
        shift_value(bits, value);
        path(0x1, 2); // Exit1-DR -> Update-DR -> RTI
        return start;
    }
    // A data register scan whose bits are the VIR: `instruction` in the low
    // `ir_length` bits, `address` in the next `address_bits`.
    void vir(DWORD ir_length, DWORD address_bits, DWORD instruction, DWORD address) {
        path(0x1, 3);
        for (DWORD i = 0; i < ir_length + address_bits; ++i) {
            const bool bit = i < ir_length ? (i < 32 && ((instruction >> i) & 1))
                                           : (i - ir_length < 32 && ((address >> (i - ir_length)) & 1));
            push(false, bit);
        }
        set_last_tms();
        path(0x1, 2);
    }
    void idle(DWORD cycles) {
        for (DWORD i = 0; i < cycles; ++i) {
            push(false, false);
        }
    }
    DWORD length() const { return static_cast<DWORD>(m_length); }
    const BYTE* tms() const { return m_tms.data(); }
    const BYTE* tdi() const { return m_tdi.data(); }

private:
    void push(bool tms, bool tdi) {
        if (m_length % 8 == 0) {
            m_tms.push_back(0);
            m_tdi.push_back(0);
        }
        if (tms) {
            m_tms.back() = static_cast<BYTE>(m_tms.back() | (1u << (m_length % 8)));
        }
        if (tdi) {
            m_tdi.back() = static_cast<BYTE>(m_tdi.back() | (1u << (m_length % 8)));
        }
        ++m_length;
    }
    void path(BYTE pattern, DWORD cycles) {
        for (DWORD i = 0; i < cycles; ++i) {
            push((pattern >> i) & 1, false);
        }
    }
    void shift_value(DWORD bits, QWORD value) {
        for (DWORD i = 0; i < bits; ++i) {
            push(false, i < 64 && ((value >> i) & 1));
        }
        set_last_tms();
    }
    void set_last_tms() {
        if (m_length > 0) {
            const size_t last = m_length - 1;
            m_tms[last / 8] = static_cast<BYTE>(m_tms[last / 8] | (1u << (last % 8)));
        }
    }

    std::vector<BYTE> m_tms; // TMS bits, least significant bit first
    std::vector<BYTE> m_tdi; // TDI bits
    size_t m_length = 0;     // TCK cycles
};

// Reports of the node search that have no catalogue entry of their own.
void post_search_report(const std::string& text) {
    pgmd_post(PGMD_COMMON_BENCH_REPORT(text), nullptr);
}

} // namespace

bool PGMD_KH_ENGINE::load_jtag_virtual_instruction(bool dut, DWORD instruction, DWORD active, bool capture,
                                                   bool select_data) {
    const DWORD record_index = dut ? active : PGMD_NONE;
    if (!load_jtag_instruction(dut, k_user1, active)) {
        reset_manager_data(dut, record_index);
        return false;
    }
    PGMD_KH_MANAGER_DATA& record = manager_data(dut, record_index);
    const DWORD ir_length = record.ir_length;
    const DWORD address_bits = record.address_bits;
    const DWORD node_address = record.node_address;
    const DWORD length = ir_length + address_bits;
    initial_manager_data(dut, length, capture ? length : 0, 0, record_index);
    for (DWORD i = 0; i < length; ++i) {
        const bool bit = i < ir_length ? (i < 32 && ((instruction >> i) & 1))
                                       : (i - ir_length < 32 && ((node_address >> (i - ir_length)) & 1));
        if (bit) {
            record.write_data[i / 8] = static_cast<BYTE>(record.write_data[i / 8] | (1u << (i % 8)));
        }
    }
    const bool ok = read_write_manager_data(dut, false);
    reset_manager_data(dut, record_index);
    if (ok && select_data) {
        return load_jtag_instruction(dut, k_user0, active);
    }
    return ok;
}

bool PGMD_KH_ENGINE::kestrel_simply_read(PGMD_KESTREL_IP_INSTRUCTION instruction, DWORD count, QWORD& value,
                                         DWORD wait_cycles) {
    value = 0;
    if (!(count > 0 && count <= 64)) {
        PGMD_INTERNAL_ERROR("count > 0 && count <=64");
    }
    check_null_kestrel_data();
    const PGMD_KH_MANAGER_DATA& record = *m_kestrel_data;
    KESTREL_STREAM stream;
    stream.instruction(k_user1);
    stream.vir(record.ir_length, record.address_bits, instruction, record.node_address);
    stream.idle(wait_cycles);
    stream.instruction(k_user0);
    const size_t captured = stream.data(count, 0);
    std::vector<BYTE> tdo((stream.length() + 7) / 8, 0);
    if (!run_kestrel_stream(stream.length(), stream.tdi(), stream.tms(), tdo.data(), true)) {
        return false;
    }
    value = extract_qword_from_byte_array(tdo.data(), static_cast<DWORD>(captured), count);
    return true;
}

bool PGMD_KH_ENGINE::kestrel_simply_write(PGMD_KESTREL_IP_INSTRUCTION instruction, DWORD count, QWORD value,
                                          bool commit) {
    if (value != 0 && count > 64) {
        PGMD_INTERNAL_ERROR("write_count >= 0 && write_count <= 64");
    }
    check_null_kestrel_data();
    const PGMD_KH_MANAGER_DATA& record = *m_kestrel_data;
    KESTREL_STREAM stream;
    stream.instruction(k_user1);
    stream.vir(record.ir_length, record.address_bits, instruction, record.node_address);
    stream.instruction(k_user0);
    stream.data(count, value);
    if (!commit) {
        return run_kestrel_stream(stream.length(), stream.tdi(), stream.tms(), nullptr, false);
    }
    // The idle instruction's VIR scan is captured (and the capture dropped): a stream
    // that captures is carried out before the call returns, so the write has taken
    // effect when this returns.
    stream.instruction(k_user1);
    stream.vir(record.ir_length, record.address_bits, PGMD_KESTREL_IP_IDLE, record.node_address);
    std::vector<BYTE> tdo((stream.length() + 7) / 8, 0);
    return run_kestrel_stream(stream.length(), stream.tdi(), stream.tms(), tdo.data(), false);
}

bool PGMD_KH_ENGINE::run_kestrel_stream(DWORD length, const BYTE* tdi, const BYTE* tms, BYTE* tdo,
                                        bool reads_register) {
    return run_kestrel_stream(m_kestrel_device, length, tdi, tms, tdo, reads_register);
}

bool PGMD_KH_ENGINE::run_kestrel_stream(TPC_OPEN* device, DWORD length, const BYTE* tdi, const BYTE* tms,
                                        BYTE* tdo, bool reads_register) {
    // The stream is written from Run-Test/Idle; the server starts it there from wherever the
    // TAP was left (a reset of the remote-update loops, another client).
    const TPC_ERROR error = tpc_any_sequence_from_idle(device, length, tdi, tms, tdo);
    // A broken chain is passed over for a write, as the scan layer does; bits captured through
    // it are no register's value.
    if (error == TPC_BAD_JTAG_CHAIN && !reads_register) {
        msg_local_debug(2, "Bypass TPC_BAD_JTAG_CHAIN error");
    } else if (error != TPC_OK) {
        decode_error(error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Node search
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::read_hub_word(bool dut, DWORD active, DWORD& word) {
    word = 0;
    // The eight captures go out as one stream: none of them decides the next. Each is the
    // data register scan of the whole chain that the scan layer would make of it: the
    // node's 4 bits where its record sits, one bypass bit for every other device, zeros
    // shifted in (on the DUT chain the record writes 4 zero bits, on the kestrel chain
    // nothing, which shifts zeros too).
    DWORD total_bits = 4;
    DWORD offset = 0;
    if (dut) {
        PGMD_ASSERT(active < m_dut_count);
        std::vector<DWORD> counts(m_dut_count, 0);
        counts[active] = 4;
        offset = pgmd_kh_scan_layout(counts, total_bits)[active].offset;
    }
    KESTREL_STREAM stream;
    size_t at[8] = {};
    for (DWORD k = 0; k < 8; ++k) {
        at[k] = stream.data(total_bits, 0);
    }
    std::vector<BYTE> tdo((stream.length() + 7) / 8, 0);
    if (!run_kestrel_stream(dut ? m_dut_device : m_kestrel_device, stream.length(), stream.tdi(),
                            stream.tms(), tdo.data(), true)) {
        return false;
    }
    for (DWORD k = 0; k < 8; ++k) {
        word |= extract_dword_from_byte_array(tdo.data(), static_cast<DWORD>(at[k] + offset), 4) << (4 * k);
    }
    return true;
}

bool PGMD_KH_ENGINE::start_hub_read(bool dut, DWORD active, DWORD& hub_word) {
    const DWORD record_index = dut ? active : PGMD_NONE;
    if (!load_jtag_instruction(dut, k_user1, active)) {
        return false;
    }
    initial_manager_data(dut, 32, 0, 0, record_index);
    const bool ok = read_write_manager_data(dut, false);
    reset_manager_data(dut, record_index);
    if (!ok || !load_jtag_instruction(dut, k_user0, active)) {
        return false;
    }
    return read_hub_word(dut, active, hub_word);
}

bool PGMD_KH_ENGINE::search_hub_node(bool dut, DWORD active, DWORD node_id, PGMD_KH_MANAGER_DATA& record) {
    record.ir_length = 0;
    record.address_bits = 0;
    record.node_address = 0;
    record.node_version = 0;

    DWORD hub = 0;
    const bool hub_read = start_hub_read(dut, active, hub);
    reset_manager_data(dut, PGMD_NONE);
    if (!hub_read) {
        return false;
    }
    const DWORD node_count = (hub >> 19) & 0xFF;
    record.ir_length = hub & 0xFF;
    record.address_bits = significant_bits(node_count);

    bool found = false;
    bool scans_ok = true;
    for (DWORD i = 0; i < node_count && !found; ++i) {
        DWORD node = 0;
        if (!read_hub_word(dut, active, node)) {
            scans_ok = false;
            break;
        }
        if ((hub & k_hub_manufacturer_mask) == k_hub_manufacturer && node_id_of(node) == node_id) {
            record.node_address = i + 1;
            record.node_version = node >> 27;
            found = true;
        }
    }
    reset_manager_data(dut, PGMD_NONE);
    if (!found || !scans_ok) {
        record.node_address = 0;
        pgmd_post(PGMD_COMMON_IP_NOT_FOUND(), nullptr);
        return false;
    }
    msg_local_debug(
        2, "Kestrel device has %d nodes (extra %d bits), which active IP at node %d, hub ir length is %d",
        static_cast<int>(node_count), static_cast<int>(record.address_bits),
        static_cast<int>(record.node_address), static_cast<int>(record.ir_length));
    return true;
}

bool PGMD_KH_ENGINE::determine_kestrel_sld_node() {
    PGMD_ASSERT(m_kestrel_data != NULL);
    PGMD_KH_MANAGER_DATA& record = *m_kestrel_data;
    if (!search_hub_node(false, PGMD_NONE, k_kestrel_node_id, record)) {
        return false;
    }
    m_kestrel_version = record.node_version;
    if (record.ir_length < k_kestrel_min_ir_length) {
        pgmd_post(PGMD_COMMON_INVALID_VIRTUAL_IR_LENGTH(k_kestrel_min_ir_length, record.ir_length), nullptr);
        return false;
    }
    // Start with no slot selected; the result does not change the outcome.
    kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, 0, false);
    return true;
}

bool PGMD_KH_ENGINE::determine_dut_sld_node(DWORD active, PGM_JIC_ID ip) {
    PGMD_ASSERT(active < m_dut_count);
    PGMD_KH_MANAGER_DATA& record = m_dut_data[active];
    if (!search_hub_node(true, active, ip, record)) {
        return false;
    }
    if (ip != PGM_JIC_SFL) {
        post_search_report("Unsupported IP");
        return false;
    }
    if (record.ir_length < k_sfl_min_ir_length) {
        pgmd_post(PGMD_COMMON_INVALID_VIRTUAL_IR_LENGTH(k_sfl_min_ir_length, record.ir_length), nullptr);
        return false;
    }
    if (record.node_version < k_sfl_min_version) {
        post_search_report("Only support version 3 and above SFL");
        return false;
    }
    return true;
}

// PGMD_KH_ENGINE, scan layer: the per-device scan records ("manager data"), the
// chain assembler that turns them into one instruction or data register scan, the
// bit helpers, the TAP transition table and the multiple-DR-scan stream.
//
// Chain assembly: the device nearest TDO is the last DUT record (highest index) and
// receives the first bits shifted, so the TDI vector is filled from the last record
// down to record 0; a record without a field contributes one bypass bit. Captured
// bits are cut out of the TDO vector with the same layout.
#include "pgmd_kh_engine.h"

#include <array>
#include <cstring>

namespace {

constexpr DWORD k_ir_length = 10; // instruction register width of every device
constexpr DWORD k_bypass = 0x3FF; // all ones: BYPASS
constexpr DWORD k_dr_flags = TPC_SCAN_END_IN_IDLE;

// Rounds up to whole bytes: 10 bits take 2 bytes, 8 bits take 1 and 0 bits take 0.
size_t byte_count(DWORD bits) {
    return (static_cast<size_t>(bits) + 7) / 8;
}

// Bits are numbered least significant first within each byte, so bit 10 is bit 2 of byte 1.
bool get_bit(const BYTE* data, size_t bit) {
    return (data[bit / 8] >> (bit % 8)) & 1;
}
// Only ORs a one in and clears nothing, so every buffer it fills has to start zeroed; this is why
// `zeroed` and the memsets exist.
void set_bit(BYTE* data, size_t bit) {
    data[bit / 8] = static_cast<BYTE>(data[bit / 8] | (1u << (bit % 8)));
}

// The trailing () value-initializes the array, so all bytes start at zero; a bit count of 0 gives
// an empty array.
std::unique_ptr<BYTE[]> zeroed(DWORD bits) {
    return std::unique_ptr<BYTE[]>(new BYTE[byte_count(bits)]());
}

// The TAP controller's next state for TMS 0 and 1.
constexpr PGMD_TPC_STATE k_next[PGMD_MAX_STATE][2] = {
    {PGMD_TPC_RTI, PGMD_TPC_RST},  // RST
    {PGMD_TPC_RTI, PGMD_TPC_DR},   // RTI
    {PGMD_TPC_CDR, PGMD_TPC_IR},   // DR
    {PGMD_TPC_SDR, PGMD_TPC_E1DR}, // CDR
    {PGMD_TPC_SDR, PGMD_TPC_E1DR}, // SDR
    {PGMD_TPC_PDR, PGMD_TPC_UDR},  // E1DR
    {PGMD_TPC_PDR, PGMD_TPC_E2DR}, // PDR
    {PGMD_TPC_SDR, PGMD_TPC_UDR},  // E2DR
    {PGMD_TPC_RTI, PGMD_TPC_DR},   // UDR
    {PGMD_TPC_CIR, PGMD_TPC_RST},  // IR
    {PGMD_TPC_SIR, PGMD_TPC_E1IR}, // CIR
    {PGMD_TPC_SIR, PGMD_TPC_E1IR}, // SIR
    {PGMD_TPC_PIR, PGMD_TPC_UIR},  // E1IR
    {PGMD_TPC_PIR, PGMD_TPC_E2IR}, // PIR
    {PGMD_TPC_SIR, PGMD_TPC_UIR},  // E2IR
    {PGMD_TPC_RTI, PGMD_TPC_DR},   // UIR
};

// States the TAP can be held in by clocking TMS 0; only these get one cycle for a move from a
// state to itself.
constexpr bool is_stable(DWORD state) {
    return state == PGMD_TPC_RTI || state == PGMD_TPC_SDR || state == PGMD_TPC_PDR || state == PGMD_TPC_SIR ||
           state == PGMD_TPC_PIR;
}

// Indexed as from * 16 + to, one byte of TMS and one cycle count per pair of states.
struct TRANSITION_TABLE {
    std::array<BYTE, 256> tms{};    // TMS pattern, least significant bit first
    std::array<BYTE, 256> cycles{}; // TCK cycles
};

// Shortest TMS path between every pair of states (breadth first, TMS 0 tried first),
// with the fixed conventions for reset and for staying in a state.
constexpr TRANSITION_TABLE build_transition_table() {
    // Runs a breadth-first search from each state over k_next, so each target is reached with the
    // fewest clocks.
    TRANSITION_TABLE table;
    for (DWORD from = 0; from < PGMD_MAX_STATE; ++from) {
        std::array<BYTE, PGMD_MAX_STATE> tms{};
        std::array<int, PGMD_MAX_STATE> depth{};
        depth.fill(-1);
        std::array<DWORD, PGMD_MAX_STATE> queue{};
        size_t head = 0;
        size_t tail = 0;
        depth[from] = 0;
        queue[tail++] = from;
        while (head < tail) {
            const DWORD state = queue[head++];
            for (DWORD bit = 0; bit < 2; ++bit) {
                const DWORD next = k_next[state][bit];
                if (depth[next] < 0) {
                    depth[next] = depth[state] + 1;
                    // The step's TMS value goes in at bit position depth[state], appended to the
                    // parent's path. For example, from RTI: RTI -1-> DR -0-> CDR -0-> SDR gives
                    // TMS 0x01 with 3 cycles.
                    tms[next] = static_cast<BYTE>(tms[state] | (bit << depth[state]));
                    queue[tail++] = next;
                }
            }
        }
        for (DWORD to = 0; to < PGMD_MAX_STATE; ++to) {
            const DWORD index = from * 16 + to;
            // Five clocks of TMS 1 reach Test-Logic-Reset from any TAP state, so reset ignores the
            // search result.
            if (to == PGMD_TPC_RST) {
                table.tms[index] = 0xFF;
                table.cycles[index] = 5;
            } else if (to == from) {
                table.tms[index] = 0x00;
                table.cycles[index] = is_stable(from) ? 1 : 0;
            } else {
                table.tms[index] = tms[to];
                table.cycles[index] = static_cast<BYTE>(depth[to]);
            }
        }
    }
    return table;
}

// Built at compile time, so every later lookup is a plain table read.
constexpr TRANSITION_TABLE k_transition = build_transition_table();

} // namespace

// Lays out the DUT records from the highest index down, because the last record sits nearest TDO.
// For example, counts {10, 0, 8} give record 2 offset 0 length 8, record 1 offset 8 length 1 (the
// bypass bit) and record 0 offset 9 length 10, for 19 bits in total. An empty vector gives no
// fields and 0 bits.
std::vector<PGMD_KH_SCAN_FIELD> pgmd_kh_scan_layout(const std::vector<DWORD>& counts, DWORD& total_bits) {
    std::vector<PGMD_KH_SCAN_FIELD> fields(counts.size());
    DWORD offset = 0;
    // Counting down with i-- > 0 stops after index 0 without wrapping the unsigned index.
    for (size_t i = counts.size(); i-- > 0;) {
        const DWORD length = counts[i] == 0 ? 1 : counts[i];
        fields[i] = {offset, length};
        offset += length;
    }
    total_bits = offset;
    return fields;
}

// ---------------------------------------------------------------------------
// Scan records
// ---------------------------------------------------------------------------

PGMD_KH_MANAGER_DATA& PGMD_KH_ENGINE::manager_data(bool dut, DWORD active) {
    // Any value of active is ignored for the kestrel record; callers pass PGMD_NONE.
    if (!dut) {
        PGMD_ASSERT(m_kestrel_data != NULL);
        return *m_kestrel_data;
    }
    PGMD_ASSERT(active < m_dut_count);
    return m_dut_data[active];
}

// The old records' buffers are cleared before the array is dropped. A count of 0 leaves no array,
// and the DUT scans then fail their assertions.
void PGMD_KH_ENGINE::set_dut_count(DWORD count) {
    reset_manager_data(true, PGMD_NONE);
    m_dut_data.reset();
    m_dut_count = count;
    if (count > 0) {
        m_dut_data = std::make_unique<PGMD_KH_MANAGER_DATA[]>(count);
    }
}

// Any existing kestrel record is dropped first, so create gives a fresh record and false leaves
// none.
void PGMD_KH_ENGINE::mem_new_kestrel(bool create) {
    m_kestrel_data.reset();
    if (create) {
        m_kestrel_data = std::make_unique<PGMD_KH_MANAGER_DATA>();
    }
}

void PGMD_KH_ENGINE::mem_delete_member() {
    m_dut_data.reset();
    m_kestrel_data.reset();
}

void PGMD_KH_ENGINE::mem_new_member() {}

// Checks the state that reset_manager_data leaves behind: the record exists with no counts and no
// buffers.
void PGMD_KH_ENGINE::check_null_kestrel_data() {
    PGMD_ASSERT(m_kestrel_data != NULL);
    PGMD_ASSERT(m_kestrel_data->write_count == 0);
    PGMD_ASSERT(m_kestrel_data->read_count == 0);
    PGMD_ASSERT(m_kestrel_data->write_data == NULL);
    PGMD_ASSERT(m_kestrel_data->read_data == NULL);
}

// Needs at least one DUT record, and each must be empty.
void PGMD_KH_ENGINE::check_null_dut_data() {
    PGMD_ASSERT(m_dut_count > 0);
    PGMD_ASSERT(m_dut_data != NULL);
    for (DWORD i = 0; i < m_dut_count; ++i) {
        PGMD_ASSERT(m_dut_data[i].write_count == 0);
        PGMD_ASSERT(m_dut_data[i].read_count == 0);
        PGMD_ASSERT(m_dut_data[i].write_data == NULL);
        PGMD_ASSERT(m_dut_data[i].read_data == NULL);
    }
}

// Covers three cases: the kestrel record (a no-op when it is absent), one DUT record by index, or
// every DUT record when active is PGMD_NONE. The last case also works when no array exists.
void PGMD_KH_ENGINE::reset_manager_data(bool dut, DWORD active) {
    auto reset = [](PGMD_KH_MANAGER_DATA& record) {
        record.write_count = 0;
        record.read_count = 0;
        record.write_data.reset();
        record.read_data.reset();
    };
    if (!dut) {
        if (m_kestrel_data) {
            reset(*m_kestrel_data);
        }
    } else if (active != PGMD_NONE) {
        reset(manager_data(true, active));
    } else {
        for (DWORD i = 0; i < m_dut_count && m_dut_data; ++i) {
            reset(m_dut_data[i]);
        }
    }
}

void PGMD_KH_ENGINE::initial_manager_data(bool dut, DWORD write_count, DWORD read_count, QWORD write_value,
                                          DWORD active) {
    // write_value carries at most 64 bits, so a longer write is accepted only with value 0, which
    // gives an all-zero vector.
    if (write_value != 0 && write_count > 64) {
        PGMD_INTERNAL_ERROR("write_count >= 0 && write_count <= 64");
    }
    reset_manager_data(dut, active);
    PGMD_KH_MANAGER_DATA& record = manager_data(dut, active);
    record.write_count = write_count;
    record.read_count = read_count;
    // Buffers are allocated only for non-zero counts; read_write_manager_data asserts this pairing
    // of count and buffer.
    if (write_count > 0) {
        record.write_data = zeroed(write_count);
    }
    if (read_count > 0) {
        record.read_data = zeroed(read_count);
    }
    // Copies write_value least significant bit first. For example, write_count 10 with 0x3FF gives
    // the bytes 0xFF, 0x03.
    if (write_count > 0 && write_value != 0) {
        for (DWORD i = 0; i < write_count; ++i) {
            if ((write_value >> i) & 1) {
                set_bit(record.write_data.get(), i);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Chain assembler
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::read_write_manager_data(bool dut, bool instruction_register) {
    // Checks each record's counts against its buffers. Sizes the scan from the write side, or from
    // the read side for a read-only scan, and requires equal lengths when both are used. A scan
    // with nothing to write or read is an internal error.
    DWORD write_total = 0;
    DWORD read_total = 0;
    bool writes = false;
    bool reads = false;
    std::vector<DWORD> write_counts;
    std::vector<DWORD> read_counts;
    std::vector<PGMD_KH_SCAN_FIELD> write_fields; // DUT chain: where each record's bits go
    std::vector<PGMD_KH_SCAN_FIELD> read_fields;
    if (!dut) {
        PGMD_ASSERT(m_kestrel_data != NULL);
        const PGMD_KH_MANAGER_DATA& record = *m_kestrel_data;
        if (record.write_count != 0) {
            PGMD_ASSERT(m_kestrel_data->write_data != NULL);
        } else {
            PGMD_ASSERT(m_kestrel_data->write_data == NULL);
        }
        if (record.read_count != 0) {
            PGMD_ASSERT(m_kestrel_data->read_data != NULL);
        } else {
            PGMD_ASSERT(m_kestrel_data->read_data == NULL);
        }
        write_total = record.write_count;
        read_total = record.read_count;
        writes = write_total != 0;
        reads = read_total != 0;
        if (writes && reads) {
            // In a scan that both writes and reads, the same bits are shifted in and out, so the
            // two lengths must match record by record.
            PGMD_ASSERT(m_kestrel_data->write_count == m_kestrel_data->read_count);
        }
    } else {
        PGMD_ASSERT(m_dut_data != NULL);
        for (DWORD i = 0; i < m_dut_count; ++i) {
            if (m_dut_data[i].write_count != 0) {
                PGMD_ASSERT(m_dut_data[i].write_data != NULL);
            } else {
                PGMD_ASSERT(m_dut_data[i].write_data == NULL);
            }
            if (m_dut_data[i].read_count != 0) {
                PGMD_ASSERT(m_dut_data[i].read_data != NULL);
            } else {
                PGMD_ASSERT(m_dut_data[i].read_data == NULL);
            }
            writes = writes || m_dut_data[i].write_count != 0;
            reads = reads || m_dut_data[i].read_count != 0;
            write_counts.push_back(m_dut_data[i].write_count);
            read_counts.push_back(m_dut_data[i].read_count);
        }
        // Both layouts come from the same rule, so each record's TDI bits and TDO bits sit at the
        // same offsets.
        write_fields = pgmd_kh_scan_layout(write_counts, write_total);
        read_fields = pgmd_kh_scan_layout(read_counts, read_total);
        if (writes && reads) {
            for (DWORD i = 0; i < m_dut_count; ++i) {
                PGMD_ASSERT(m_dut_data[i].write_count == m_dut_data[i].read_count);
            }
        }
    }
    if (writes && reads) {
        const DWORD write_total_bit = write_total;
        const DWORD read_total_bit = read_total;
        PGMD_ASSERT(write_total_bit == read_total_bit);
    }
    if (!writes && !reads) {
        PGMD_INTERNAL_ERROR("Invalid manager data");
    }
    const DWORD total_bit = writes ? write_total : read_total;

    // Kestrel chain: the record's own buffers. DUT chain: assembled vectors.
    std::unique_ptr<BYTE[]> tdi_buffer;
    std::unique_ptr<BYTE[]> tdo_buffer;
    const BYTE* tdi = nullptr;
    BYTE* tdo = nullptr;
    if (!dut) {
        tdi = writes ? m_kestrel_data->write_data.get() : nullptr;
        tdo = reads ? m_kestrel_data->read_data.get() : nullptr;
    } else {
        if (writes) {
            // Starts zeroed, so the bypass bit of a record without a field is shifted in as 0.
            tdi_buffer = zeroed(total_bit);
            BYTE* destination = tdi_buffer.get();
            for (DWORD i = 0; i < m_dut_count; ++i) {
                const PGMD_KH_MANAGER_DATA& record = m_dut_data[i];
                if (record.write_count != 0) {
                    // Places the record's bits at its layout offset; with counts {10, 0, 8},
                    // record 0's ten bits land at TDI bits 9 to 18.
                    manipulate_array(record.write_count, &destination, record.write_data.get(),
                                     write_fields[i].offset, 0);
                }
            }
            tdi = tdi_buffer.get();
        }
        if (reads) {
            tdo_buffer = zeroed(total_bit);
            tdo = tdo_buffer.get();
        }
    }

    TPC_OPEN* device = dut ? m_dut_device : m_kestrel_device;
    TPC_ERROR error;
    if (instruction_register) {
        error = tpc_access_ir(device, total_bit, tdi, tdo, 0);
    } else {
        // A write-only scan passes a read length of 0 and no TDO buffer, and a read-only scan does
        // the same on the TDI side.
        error = tpc_access_dr(device, total_bit, k_dr_flags, 0, writes ? total_bit : 0, tdi, 0,
                              reads ? total_bit : 0, tdo);
    }
    bool ok = true;
    // A broken chain (87) is passed over for a scan that only writes; a scan whose captured bits
    // are read fails with it, since those bits are not what the devices hold.
    if (error == TPC_BAD_JTAG_CHAIN && !reads) {
        msg_local_debug(2, "Bypass TPC_BAD_JTAG_CHAIN error");
    } else if (error != TPC_OK) {
        decode_error(error);
        ok = false;
    }

    // Cuts each record's captured bits back out at its layout offset; the memset is needed because
    // manipulate_array only sets bits.
    if (ok && dut && reads) {
        for (DWORD i = 0; i < m_dut_count; ++i) {
            PGMD_KH_MANAGER_DATA& record = m_dut_data[i];
            if (record.read_count != 0) {
                std::memset(record.read_data.get(), 0, byte_count(record.read_count));
                BYTE* destination = record.read_data.get();
                manipulate_array(record.read_count, &destination, tdo, 0, read_fields[i].offset);
            }
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Instruction and data register scans
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::load_jtag_instruction(bool dut, DWORD instruction, DWORD active) {
    // The kestrel gets a single 10-bit instruction. On the DUT chain every device gets 10
    // instruction bits, with the active one taking `instruction` and all others BYPASS, so three
    // DUTs shift 30 bits.
    if (!dut) {
        initial_manager_data(false, k_ir_length, 0, instruction, PGMD_NONE);
    } else {
        if (active == PGMD_NONE) {
            PGMD_INTERNAL_ERROR("Kestrel Hub currently does not support multiple active dut");
        }
        PGMD_ASSERT(active < m_dut_count);
        for (DWORD i = 0; i < m_dut_count; ++i) {
            initial_manager_data(true, k_ir_length, 0, i == active ? instruction : k_bypass, i);
        }
    }
    const bool ok = read_write_manager_data(dut, true);
    // Clears every record even after a failed scan, so the next scan starts from empty records.
    reset_manager_data(dut, PGMD_NONE);
    return ok;
}

// Only the active record is filled; the other DUT records are expected to be empty and add one
// bypass bit each. For example, with three DUTs and active 1 reading 32 bits, the scan is 34 bits
// long and the data sits at TDO bits 1 to 32.
bool PGMD_KH_ENGINE::read_dr_data(bool dut, DWORD read_count, BYTE* read_data, DWORD active) {
    PGMD_ASSERT(read_count > 0);
    PGMD_ASSERT(read_data != NULL);
    if (dut) {
        PGMD_ASSERT(active < m_dut_count);
    }
    const DWORD record_index = dut ? active : PGMD_NONE;
    initial_manager_data(dut, 0, read_count, 0, record_index);
    const bool ok = read_write_manager_data(dut, false);
    if (ok) {
        // Copies byte_count(read_count) bytes, so read_data must hold that many.
        std::memcpy(read_data, manager_data(dut, record_index).read_data.get(), byte_count(read_count));
    }
    reset_manager_data(dut, record_index);
    return ok;
}

// Reads come back in a QWORD, hence the 64-bit limit. With both counts 0, the assembler raises its
// internal error.
bool PGMD_KH_ENGINE::write_read_dr_data(bool dut, DWORD write_count, DWORD read_count, QWORD write_value,
                                        QWORD* read_value, DWORD active) {
    if (read_count != 0) {
        PGMD_ASSERT(read_value != NULL);
        PGMD_ASSERT(read_count > 0 && read_count <= 64);
    }
    if (dut) {
        PGMD_ASSERT(active < m_dut_count);
    }
    const DWORD record_index = dut ? active : PGMD_NONE;
    initial_manager_data(dut, write_count, read_count, write_value, record_index);
    const bool ok = read_write_manager_data(dut, false);
    if (ok && read_count != 0) {
        *read_value =
            extract_qword_from_byte_array(manager_data(dut, record_index).read_data.get(), 0, read_count);
    }
    reset_manager_data(dut, record_index);
    return ok;
}

// ---------------------------------------------------------------------------
// Bit helpers
// ---------------------------------------------------------------------------

void PGMD_KH_ENGINE::manipulate_array(unsigned count, BYTE** des_data, const BYTE* scr_data,
                                      unsigned des_offset, unsigned src_offset) {
    PGMD_ASSERT(des_data != NULL && *des_data != NULL);
    PGMD_ASSERT(scr_data != NULL);
    for (unsigned i = 0; i < count; ++i) {
        if (get_bit(scr_data, static_cast<size_t>(src_offset) + i)) {
            set_bit(*des_data, static_cast<size_t>(des_offset) + i);
        }
    }
}

// Reads size bits least significant first, starting at bit offset. For example, {0xA5} with offset
// 4 and size 4 gives 0xA.
DWORD PGMD_KH_ENGINE::extract_dword_from_byte_array(const BYTE* data, DWORD offset, DWORD size) {
    PGMD_ASSERT(size > 0 && size <= 32);
    PGMD_ASSERT(data != NULL);
    DWORD value = 0;
    for (DWORD i = 0; i < size; ++i) {
        value |= static_cast<DWORD>(get_bit(data, static_cast<size_t>(offset) + i)) << i;
    }
    return value;
}

// Bits at position 64 or above read as zero; offset 60 with size 8 yields only 4 real bits.
DWORD PGMD_KH_ENGINE::extract_dword_from_qword(QWORD value, DWORD offset, DWORD size) {
    PGMD_ASSERT(size > 0 && size <= 32);
    DWORD result = 0;
    for (DWORD i = 0; i < size && offset + i < 64; ++i) {
        result |= static_cast<DWORD>((value >> (offset + i)) & 1) << i;
    }
    return result;
}

QWORD PGMD_KH_ENGINE::extract_qword_from_byte_array(const BYTE* data, DWORD offset, DWORD size) {
    PGMD_ASSERT(size > 0 && size <= 64);
    PGMD_ASSERT(data != NULL);
    QWORD value = 0;
    for (DWORD i = 0; i < size; ++i) {
        value |= static_cast<QWORD>(get_bit(data, static_cast<size_t>(offset) + i)) << i;
    }
    return value;
}

// ---------------------------------------------------------------------------
// TAP transitions and multiple DR scans in one stream
// ---------------------------------------------------------------------------

void PGMD_KH_ENGINE::calculate_transition_param(BYTE* tms, DWORD& count, PGMD_TPC_STATE from,
                                                PGMD_TPC_STATE to) {
    // Returns the precomputed path. RTI to SDR gives TMS 0x01 over 3 cycles, and E1DR to SDR gives
    // 0x02 over 3 cycles (through PDR and E2DR), which is how stay_in_shift resumes shifting
    // without an update.
    PGMD_ASSERT(tms != NULL);
    PGMD_ASSERT(from < PGMD_MAX_STATE && to < PGMD_MAX_STATE);
    *tms = k_transition.tms[from * 16 + to];
    count = k_transition.cycles[from * 16 + to];
}

// Packs count DR scans of single_nbit bits, each padded by pre_bits and post_bits, into one
// TMS/TDI stream. Entries are src_unit bytes apart in the source and des_unit bytes apart in the
// destination. The whole stream is sent with one tpc_any_sequence call, and only each scan's data
// bits are kept from the capture.
bool PGMD_KH_ENGINE::pgmd_dr_multiple_access(TPC_OPEN* device, DWORD single_nbit, DWORD count,
                                             const BYTE* src_data, BYTE** des_data, DWORD src_unit,
                                             DWORD des_unit, DWORD pre_bits, DWORD post_bits,
                                             bool stay_in_shift) {
    if (src_data) {
        PGMD_ASSERT((src_unit << 3) >= single_nbit);
    } else {
        PGMD_ASSERT(src_unit == 0);
    }
    if (des_data) {
        PGMD_ASSERT((*des_data) != NULL);
        PGMD_ASSERT((des_unit << 3) >= single_nbit);
        // Cleared up front because captured bits are only ORed in.
        std::memset(*des_data, 0, static_cast<size_t>(count) * des_unit);
    } else {
        PGMD_ASSERT(des_unit == 0);
    }
    // The stream's first path starts at RTI, so the TAP is put there first.
    if (tpc_run_test_idle(device, 1) != TPC_OK) {
        return false;
    }

    // Stream layout: per scan, the way into SDR, pre bits, data, post bits, and the
    // way out to RTI after the last scan (after every scan unless staying in shift).
    BYTE to_shift_tms = 0;
    DWORD to_shift_cycles = 0;
    BYTE resume_tms = 0;
    DWORD resume_cycles = 0;
    calculate_transition_param(&to_shift_tms, to_shift_cycles, PGMD_TPC_RTI, PGMD_TPC_SDR);
    calculate_transition_param(&resume_tms, resume_cycles, PGMD_TPC_E1DR, PGMD_TPC_SDR);
    const size_t shift_bits = static_cast<size_t>(pre_bits) + single_nbit + post_bits;
    size_t tck = 0;
    // For example, count 2 with 8 data bits, 1 pre and 2 post bits: without stay_in_shift each
    // scan takes 3 + 11 + 2 = 16 cycles, 32 in all. With stay_in_shift it is 14 + 16 = 30, since
    // only the last scan ends with the UDR and RTI clocks.
    for (DWORD k = 0; k < count; ++k) {
        const bool from_idle = k == 0 || !stay_in_shift;
        tck += (from_idle ? to_shift_cycles : resume_cycles) + shift_bits;
        if (k + 1 == count || !stay_in_shift) {
            tck += 2;
        }
    }
    PGMD_ASSERT(tck > 0);
    PGMD_ASSERT(tck <= 0xFFFFFFFFu);

    std::vector<BYTE> tms(byte_count(static_cast<DWORD>(tck)), 0);
    std::vector<BYTE> tdi(src_data ? tms.size() : 0, 0);
    std::vector<BYTE> tdo(des_data ? tms.size() : 0, 0);
    std::vector<size_t> data_start(count);
    size_t position = 0;
    for (DWORD k = 0; k < count; ++k) {
        const bool from_idle = k == 0 || !stay_in_shift;
        const BYTE pattern = from_idle ? to_shift_tms : resume_tms;
        const DWORD cycles = from_idle ? to_shift_cycles : resume_cycles;
        for (DWORD c = 0; c < cycles; ++c, ++position) {
            if ((pattern >> c) & 1) {
                set_bit(tms.data(), position);
            }
        }
        // Pre and post padding bits stay 0 on TDI, and their captured values are dropped.
        data_start[k] = position + pre_bits;
        if (src_data) {
            for (DWORD i = 0; i < single_nbit; ++i) {
                // Entry k of the source starts at bit k * src_unit * 8.
                if (get_bit(src_data, static_cast<size_t>(k) * src_unit * 8 + i)) {
                    set_bit(tdi.data(), data_start[k] + i);
                }
            }
        }
        position += shift_bits;
        if (shift_bits > 0) {
            set_bit(tms.data(), position - 1); // last shift bit: to E1DR
        }
        if (k + 1 == count || !stay_in_shift) {
            set_bit(tms.data(), position); // UDR
            position += 2;                 // then RTI with TMS 0
        }
    }

    // The cycle count was asserted to fit in 32 bits before this narrowing.
    const TPC_ERROR error =
        tpc_any_sequence(device, static_cast<uint32_t>(tck), src_data ? tdi.data() : nullptr, tms.data(),
                         des_data ? tdo.data() : nullptr);
    if (error != TPC_OK) {
        return false;
    }
    if (des_data) {
        for (DWORD k = 0; k < count; ++k) {
            for (DWORD i = 0; i < single_nbit; ++i) {
                // Each scan's data bits go to entry k of the destination, des_unit bytes apart.
                if (get_bit(tdo.data(), data_start[k] + i)) {
                    set_bit(*des_data, static_cast<size_t>(k) * des_unit * 8 + i);
                }
            }
        }
    }
    return true;
}

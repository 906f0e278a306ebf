// SVF_FLOW_CHECKS: for --svf-check, finds in a cable's traffic the reads that the
// bench's flows check themselves, so that the SVF file written from it compares them
// (TDO with MASK) when it is played again. Reads whose values change from run to run
// (counters, the oscillator check, the data count) are never compared.
//
// It follows the traffic as the flows make it, from the scans alone:
// - Instructions: every device of the bench has a 10-bit instruction register, so an
//   IR scan of 10 x N bits gives each of N devices its instruction (the first field
//   reaches the device nearest TDO). A DR scan through devices holding IDCODE (32
//   bits) or BYPASS (1 bit) is laid out from them; the IDCODEs are checked.
// - The debug hub of a single device: USER1 (0x00E) loads the virtual instruction
//   register (VIR), USER0 (0x00C) reaches the data register of the node it selects.
//   After VIR 0 the 4-bit USER0 reads are the hub's information words: the hub word
//   gives the node instruction width and the node count, each node word the node's id;
//   the node with id 15 is the kestrel. Its register accesses are then told apart by
//   the instruction in the low bits of the VIR, and k_checked_kestrel_reads says which
//   are checked and which bits.
// - A poll (a register read again and again until it shows a value, as the
//   configuration status is after an NCONFIG pulse and after the configuration data)
//   is checked at its last read only, the one the flow acted on: how many reads come
//   before it depends on timing. A status read that the NCONFIG pulse follows at once
//   is the flow's access check, whose value the flow does not look at.
#pragma once

#include <cstdint>
#include <vector>

class SVF_FLOW_CHECKS {
public:
    enum VERDICT {
        NOT_CHECKED, // the flow does not compare this read (or it is no read)
        CHECKED,     // the flow compares the bits of `mask`
        POLLED,      // a poll's read: compared in `mask` if it turns out to be the poll's last
    };
    // What a DR scan means for the poll read before it.
    enum POLL_FATE {
        POLL_ENDS,    // something else follows: the poll's last read is checked
        POLL_REPEATS, // the same register is selected again: that read was not the last
        POLL_DROPPED, // the NCONFIG pulse follows: that read was an access check
    };

    // A reset of the TAPs: the instructions are no longer known.
    void reset();
    // One scan, its bits in shift order (bit 0 shifted first); for CHECKED and POLLED
    // `mask` gets ceil(length/8) bytes with the compared bits set. `fate` tells what
    // a DR scan means for an open poll (POLL_ENDS for IR scans).
    VERDICT scan(bool ir, uint64_t length, const std::vector<uint8_t>& tdi, const std::vector<uint8_t>& tdo,
                 std::vector<uint8_t>& mask, POLL_FATE& fate);
    // What the last CHECKED or POLLED read was, for a comment in the file.
    const char* what() const { return m_what; }

private:
    VERDICT hub_scan(uint64_t length, const std::vector<uint8_t>& tdi, const std::vector<uint8_t>& tdo,
                     std::vector<uint8_t>& mask, POLL_FATE& fate);
    void take_hub_word(uint32_t word);

    std::vector<uint32_t> m_instructions; // per device from the TDO end (empty: not known)
    uint64_t m_vir = 0;                   // last VIR loaded through USER1 (low 64 bits)
    bool m_enumerating = false;           // VIR 0 was loaded: USER0 nibbles are hub words
    unsigned m_nibbles = 0;               // nibbles of the word being read
    uint32_t m_word = 0;                  // the word being read
    unsigned m_words = 0;                 // words read since VIR 0
    unsigned m_node_bits = 0;             // hub: node instruction width (0: no hub seen)
    unsigned m_address_bits = 0;          // hub: width of the node address
    uint32_t m_kestrel = 0;               // address of the kestrel node (0: none)
    int m_selector = -1;                  // last user-mode selector written (-1: none)
    const char* m_what = "";              // what the last checked read was
};

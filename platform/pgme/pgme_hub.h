// Programmer engine library: a small client for the debug hub of a loaded design.
//
// A design with a debug hub answers two instructions of its device's 10-bit instruction register:
// USER1 (0x00E) selects the hub's virtual instruction register (VIR) and USER0 (0x00C) the data
// register of the node the VIR addresses. A VIR value is (node address << m) | node instruction, m being
// the hub's virtual instruction width, over m + A bits, A the bit length of the node count. Address 0 is
// the hub itself: after a VIR scan to address 0 its 4-bit USER0 register returns, one nibble per scan,
// least significant nibble first, the hub word (bits 7..0 m, 18..8 manufacturer, 26..19 node count,
// 31..27 version) and then one word per node (7..0 instance, 18..8 manufacturer, 26..19 node id,
// 31..27 version), node address 1 first.
//
// Use: open and lock the device chain (tpc_open_entire_device_chain, tpc_lock with TPC_PACK_LSB_FIRST),
// read its devices, then
//     PGME_HUB hub(device, devices, index);       // index: chain position of the hub's device (0 nearest
//     TDI) if (hub.enumerate()) {
//         const PGME_HUB_NODE* node = hub.find_node(4);        // node id, instance 0
//         hub.select_node(*node, 1);                            // VIR scan: node instruction 1
//         hub.vdr_scan(bits, tdi, tdo);                         // USER0 scan of the node's register
//     }
// Every call returns false when a scan fails (the chain is then in an unknown state). Other devices of the
// chain are put into BYPASS for every instruction scan and their bypass bits are skipped in data scans, so
// a register scan lands in the node's register whatever the device's position. `vdr_stream` is for nodes
// that act on every clock of Shift-DR (a bridge to a serial bus): the node then sees only the caller's bits,
// which needs the hub's device to be the only device of the chain; it refuses otherwise.
// The client holds no handles of its own; the caller keeps the chain open and locked while using it.
#pragma once

#include "tpc/tpc.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One node of a debug hub, as its node word describes it.
struct PGME_HUB_NODE {
    uint32_t address = 0;      // VIR address (1 = first node)
    uint32_t node_id = 0;      // bits 26..19 of the node word
    uint32_t version = 0;      // bits 31..27
    uint32_t manufacturer = 0; // bits 18..8
    uint32_t instance = 0;     // bits 7..0
};

class PGME_HUB {
public:
    static constexpr uint32_t k_device_ir_length = 10; // instruction register of a device with a hub
    static constexpr uint32_t k_ir_user0 = 0x00C;
    static constexpr uint32_t k_ir_user1 = 0x00E;
    static constexpr uint32_t k_manufacturer = 0x06E; // manufacturer field of hub and node words

    // `device`: the open, locked chain; `devices`: its contents, position 0 nearest TDI; `index`: position
    // of the device that holds the hub.
    PGME_HUB(TPC_OPEN* device, std::vector<TPC_DEVICE> devices, std::size_t index);

    // Reads the hub word and every node word. False when a scan fails, the device has no hub (the words
    // read back carry another manufacturer) or the hub is malformed.
    bool enumerate();
    const std::vector<PGME_HUB_NODE>& nodes() const { return m_nodes; }
    uint32_t hub_word() const { return m_hub_word; }
    uint32_t vir_width() const { return m_vir_width; }       // m
    uint32_t address_bits() const { return m_address_bits; } // A
    // The `instance`-th node with `node_id` (after enumerate); null when there is none.
    const PGME_HUB_NODE* find_node(uint32_t node_id, uint32_t instance = 0) const;

    // VIR scan: USER1, then (node.address << m) | instruction. The instruction must fit m bits.
    bool select_node(const PGME_HUB_NODE& node, uint32_t instruction);
    // USER0 data scan of `bits` bits into the selected node's register: `tdi` (null: zeros) written,
    // the captured bits stored in `tdo` (null: not read). Bit i lives in byte i/8 at bit i%8.
    bool vdr_scan(uint32_t bits, const uint8_t* tdi, uint8_t* tdo);
    // USER0 data scan where the node sees exactly these `bits` clocks of Shift-DR (see above).
    bool vdr_stream(uint32_t bits, const uint8_t* tdi, uint8_t* tdo);
    // Instruction scan of the hub's device (others in BYPASS).
    bool load_instruction(uint32_t instruction);

private:
    bool read_word(uint32_t& word); // eight 4-bit USER0 scans in one stream
    bool dr_scan(uint32_t bits, const uint8_t* tdi, uint8_t* tdo);

    TPC_OPEN* m_device;                 // open chain (not owned)
    std::vector<TPC_DEVICE> m_devices;  // chain contents
    std::size_t m_index;                // hub device position
    uint32_t m_hub_word = 0;            // as read by enumerate
    uint32_t m_vir_width = 0;           // m
    uint32_t m_address_bits = 0;        // A
    uint32_t m_current_ir = 0xFFFFFFFF; // last instruction loaded (0xFFFFFFFF: unknown)
    std::vector<PGME_HUB_NODE> m_nodes; // address order
};

// A PFL (parallel flash loader) design running in the controller FPGA.
//
// The design is compiled for one flash card slot, one memory of that card and one DUT slot. khsim reads
// this wiring from the design's SOF fields: every `pin.flash_*` location must be a controller pin of one
// slot in the bench's pin location table (data/pgm_db/wiring/pin_locations.csv, embedded at build time),
// and so must every `pin.dut_*` location; the memory comes from `param.FLASH_TYPE` (CFI_FLASH,
// QUAD_SPI_FLASH, NAND_FLASH) with `param.CFI_FLASH_DATA_WIDTH` 32 for the two-chip CFI memory and
// `param.QSPI_FLASH_COUNT` 1, 2 or 4; the DUT side from `param.FPGA_DATA_WIDTH`, `param.FPGA_MSEL` (page 0)
// and `param.FPGA_MSEL_CMP` (page 1).
//
// The design's debug hub holds the kestrel node and the PFL node (node id 5, version 1, 4-bit virtual
// instructions), which the programmer uses to reach the memory:
//   1 MEMORY_INFO R64  3..0 memory index + 1 (0: the wired card or memory is not there or not powered),
//                      7..4 kind (1 CFI, 2 QSPI, 3 NAND), 11..8 chips, 13..12 card slot, 15..14 DUT slot,
//                      27..16 sector size in KiB, 63..32 memory size in KiB
//   2 ADDRESS     W32  byte address of the next read, write or erase (reads back the current address)
//   3 WRITE_DATA  stream: every whole byte shifted in is programmed at the address, which then advances
//   4 READ_DATA   stream: shifts out the bytes from the address on (bit 0 of each byte first); the address
//                      advances by the whole bytes shifted
//   5 ERASE       W32  at Update-DR: erases the sector holding the shifted address
//   6 STATUS      R8   bit 0 memory ready; bit 1 last write or erase not accepted (nothing reachable)
//
// Page table ("option bits"), written by the programmer into the memory's last sector (memory size minus
// one sector), little-endian: "KHPO", version 1, page count n (1 to 8), then per page its start address
// and its length in bytes (8 bytes each).
//
// PFL_CONTROL of the kestrel (register 56) steers the loader: a write that sets bit 0 (from clear) resets
// it and pulses the DUT's NCONFIG; a write that sets bit 2 (from clear) configures the DUT from page 0
// (bit 4) or page 1 (bit 5): NCONFIG pulse, wait for NSTATUS, MSEL from FPGA_MSEL or FPGA_MSEL_CMP, then the
// page's bytes clocked FPGA_DATA_WIDTH bits per DCLK at the ratio the DUT's scheme needs. Without a valid
// page table, a readable memory or a powered DUT the loader does nothing (the DUT stays unconfigured).
// Fault `pfl_nconfig_open`: the loader's NCONFIG line to the DUT is open, so neither its reset nor its
// start clears a DUT that is already configured.
#pragma once

#include "debug_hub.h"
#include "dut.h"
#include "flash_card.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace khsim {

// The bench as the loader sees it.
class pfl_port {
public:
    virtual ~pfl_port() = default;
    virtual flash_card* pfl_card(unsigned slot) = 0;  // the powered flash card in `slot`, else null
    virtual dut_device* pfl_dut(unsigned slot) = 0;   // the powered DUT in `slot`, else null
    virtual bool pfl_nconfig_open(unsigned slot) = 0; // fault on the DUT slot's NCONFIG line
    virtual void pfl_write_shift() = 0;               // write data arrived (the cable may fail then)
};

struct pfl_wiring {
    unsigned card_slot = 0;     // flash card slot
    unsigned dut_slot = 0;      // DUT slot
    unsigned memory = 0;        // index into k_flash_memories
    unsigned data_width = 1;    // FPGA_DATA_WIDTH
    std::uint32_t msel = 0;     // FPGA_MSEL (page 0)
    std::uint32_t msel_cmp = 0; // FPGA_MSEL_CMP (page 1)
};

// The wiring of a PFL design from its SOF fields ("param.X", "pin.Y"); false with a reason otherwise.
bool pfl_wiring_from_fields(const std::map<std::string, std::string>& fields, pfl_wiring& wiring,
                            std::string& error);

constexpr std::uint32_t k_pfl_node_id = 5;
constexpr std::uint32_t k_pfl_option_magic = 0x4F50484B; // "KHPO"
constexpr unsigned k_pfl_max_pages = 8;

class pfl_design : public hub_node {
public:
    pfl_design(const pfl_wiring& wiring, pfl_port& port);
    ~pfl_design() override;

    std::uint32_t node_id() const override { return k_pfl_node_id; }
    std::uint32_t version() const override { return 1; }
    unsigned ir_width() const override { return 4; }
    data_register& select_dr(std::uint32_t instruction) override;

    // PFL_CONTROL written (previous and new value).
    void control(std::uint32_t previous, std::uint32_t value);

    const pfl_wiring& wiring() const { return m_wiring; }
    unsigned configurations() const { return m_configurations; } // pages streamed to the DUT
    const std::string& last_result() const { return m_last; }    // what the last start did

private:
    struct registers;
    std::uint64_t memory_info();
    void configure(unsigned page);
    bool read_page(flash_card& card, unsigned page, std::vector<std::uint8_t>& bytes);

    pfl_wiring m_wiring;               // what the design drives
    pfl_port& m_port;                  // the bench
    std::uint64_t m_address = 0;       // ADDRESS register
    bool m_write_failed = false;       // STATUS bit 1
    unsigned m_configurations = 0;     // streams started
    std::string m_last = "-";          // outcome of the last start
    std::unique_ptr<registers> m_regs; // node data registers
};

} // namespace khsim

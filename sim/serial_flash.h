// The serial configuration device on a DUT board: a SPI NOR flash with sparse storage.
//
// Types (all identification codes fictional): SFM128 16 MiB without quad I/O (id 4B 20 18), QFM128 16 MiB
// (4B BA 18), QFM256 32 MiB (4B BA 19), QFM512 64 MiB (4B BA 20), and `unknown`, a 16 MiB part whose id
// (4B 71 18) no programmer knows. A board without a device (`none`) has no serial_flash object at all.
//
// The SPI side is bit-level, MSB first: `select` asserts chip select, `miso` is the bit the flash drives for
// the next clock, `clock` takes one MOSI bit, `deselect` releases chip select; a command acts when chip
// select rises after whole bytes (writes, erases) or while it streams (reads). Commands:
//   0x9F read id (3 bytes)          0x05 read status (bit 0 WIP, bit 1 WEL; repeats)
//   0x06 write enable               0x04 write disable
//   0x03 read, 3-byte address       0x13 read, 4-byte address (the address wraps at the end of the device)
//   0x02 page program, 3-byte addr  0x12 page program, 4-byte address: up to 256 data bytes, wrapping inside
//                                   the 256-byte page; bits are ANDed into the cells (only 1 -> 0)
//   0xD8 64 KiB sector erase        0xDC the same with a 4-byte address      0xC7 bulk erase
// Program and erase need WEL, clear it, and leave WIP set for the next few status reads; commands other
// than a status read are ignored while WIP is set. With 3-byte addresses only the first 16 MiB are reached.
// Fault `program_fault`: program and erase are accepted (WEL, WIP as usual) but change nothing.
// Storage is a map of 64 KiB sectors; a sector not in the map reads as erased (0xFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

enum class flash_type : std::uint8_t { none, sfm128, qfm128, qfm256, qfm512, unknown };

const char* flash_type_name(flash_type type);
std::optional<flash_type> flash_type_from_name(const std::string& name);

class serial_flash {
public:
    static constexpr std::uint32_t k_sector_bytes = 0x10000;
    static constexpr std::uint32_t k_page_bytes = 256;
    static constexpr unsigned k_program_busy_reads = 1; // status reads with WIP set after a page program
    static constexpr unsigned k_erase_busy_reads = 3;   // ... after an erase

    explicit serial_flash(flash_type type);

    flash_type type() const { return m_type; }
    std::uint64_t size() const;
    bool quad() const { return m_type != flash_type::sfm128; }
    std::uint32_t jedec_id() const; // three id bytes, first in bits 23..16
    void set_program_fault(bool fault) { m_program_fault = fault; }
    bool program_fault() const { return m_program_fault; }

    // SPI.
    void select();
    bool miso() const;
    void clock(bool mosi);
    void deselect();
    bool selected() const { return m_selected; }

    // Direct access (boot reads, tests, state).
    std::uint8_t read(std::uint64_t address) const;
    void read(std::uint64_t address, std::uint8_t* out, std::size_t count) const;
    void erase_all() { m_sectors.clear(); }
    bool write_enabled() const { return m_wel; }
    bool busy() const { return m_busy_reads > 0; }
    std::size_t used_sectors() const { return m_sectors.size(); }
    std::uint32_t programs() const { return m_programs; } // page programs carried out
    std::uint32_t erases() const { return m_erases; }     // sector or bulk erases carried out

private:
    void take_byte(std::uint8_t byte);
    std::uint8_t next_output();
    unsigned address_bytes() const;
    std::uint64_t mask_address(std::uint64_t address) const;
    void finish_command();
    void program_page();
    void erase_sector(std::uint64_t address);

    flash_type m_type;                                            // part
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_sectors; // sector index -> contents
    bool m_program_fault = false;                                 // fault: program/erase do nothing
    bool m_wel = false;                                           // write enable latch
    unsigned m_busy_reads = 0;                                    // status reads left with WIP set
    std::uint32_t m_programs = 0;                                 // page programs done
    std::uint32_t m_erases = 0;                                   // erases done
    // Transaction state.
    bool m_selected = false;          // chip select asserted
    std::uint8_t m_in = 0;            // bits received of the current byte
    unsigned m_in_bits = 0;           // how many
    std::uint8_t m_out = 0xFF;        // byte being driven on MISO
    unsigned m_out_bit = 0;           // next bit of m_out (0 = MSB)
    std::size_t m_bytes = 0;          // whole bytes received since select
    std::uint8_t m_command = 0;       // first byte
    std::uint64_t m_address = 0;      // assembled address
    std::uint64_t m_read_at = 0;      // next read address
    std::vector<std::uint8_t> m_page; // page-program data
};

} // namespace khsim

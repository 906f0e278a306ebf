// Flash memory cards of the bench: the chips a card carries and the memories a PFL design builds from them.
//
// A card is identified by its card code (0x4 to 0xB). The bench's flash-card table gives each card the set
// of memories it supports; only card code 0x4 ("Flash Card 1") carries memories today, the other codes are
// empty rows. Flash Card 1 carries two 16-bit CFI chips, four quad-SPI chips and one 16-bit NAND chip. A
// memory is one or more chips of one kind worked side by side, as a PFL design wires them:
//
//   index short   chips              size      sector   device name (chain description)
//   0     cfi1    CFI 0              256 MiB   128 KiB  CFI_512MB
//   1     cfi2    CFI 0, 1  (x32)    512 MiB   256 KiB  CFI_512MB
//   2     qspi1   QSPI 0             32 MiB    64 KiB   QSPI_512MB
//   3     qspi2   QSPI 0, 1          64 MiB    128 KiB  QSPI_512MB
//   4     qspi3   QSPI 0 to 3        128 MiB   256 KiB  QSPI_512MB
//   5     nand1   NAND 0             128 MiB   128 KiB  NAND_512MB
//
// (The rows mirror the bench library's memory and flash-geometry tables: density, data width, chip
// count; a quad-SPI chip holds the 256 Mbit of its memory name.) Side by side means interleaved: with n chips
// of u-byte words, memory byte a lives in chip (a / u) % n at chip byte (a / (u n)) u + a % u; a memory
// sector is the same sector of every chip.
//
// Each chip is a sparse byte store: untouched bytes read 0xFF (erased). Programming ANDs the new bits into
// the old ones, as NOR and NAND cells only go from 1 to 0; erasing a sector sets it back to 0xFF. With the
// fault "card programming fails" writes are ignored (the chips keep what they held). Contents survive power
// cycles; replacing the card (a `slot` line) or `reset` gives an erased card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

enum class flash_kind : std::uint8_t { cfi = 1, qspi = 2, nand = 3 };

// One memory a PFL design can drive: which chips, how they are combined, and what it is called.
struct flash_memory_layout {
    const char* short_name;    // memory row's short name ("cfi1", ...)
    flash_kind kind;           // chip family
    unsigned first_chip;       // index of the first chip of that family
    unsigned chips;            // chips worked side by side
    unsigned word_bytes;       // bytes per chip word (2 for 16-bit chips, 1 for quad SPI)
    std::uint64_t chip_size;   // bytes per chip
    std::uint32_t chip_sector; // erase unit of one chip in bytes
    const char* device_name;   // flash device name a chain description uses
};

constexpr unsigned k_flash_memory_count = 6;
extern const flash_memory_layout k_flash_memories[k_flash_memory_count];
// Memory index for a short name ("cfi1" ...), none when unknown.
std::optional<unsigned> flash_memory_index(const std::string& short_name);
// Bit mask of the memories (1 << index) a card code carries; 0 for unknown or empty cards.
std::uint32_t flash_card_memories(std::uint32_t card_code);

// One flash chip: a sparse store of 4 KiB blocks, absent blocks erased.
class flash_chip {
public:
    explicit flash_chip(std::uint64_t size) : m_size(size) {}
    std::uint64_t size() const { return m_size; }
    std::uint8_t read(std::uint64_t address) const;
    void program(std::uint64_t address, std::uint8_t value); // ANDs the bits in
    void erase(std::uint64_t address, std::uint64_t length); // whole blocks inside the range dropped
    std::size_t blocks() const { return m_blocks.size(); }   // blocks holding programmed data

private:
    static constexpr std::uint64_t k_block = 4096;
    std::uint64_t m_size;                                        // bytes
    std::map<std::uint64_t, std::vector<std::uint8_t>> m_blocks; // block index -> bytes
};

class flash_card {
public:
    explicit flash_card(std::uint32_t card_code);

    std::uint32_t code() const { return m_code; }
    bool has_memory(unsigned memory) const { return (flash_card_memories(m_code) >> memory) & 1U; }
    std::uint64_t memory_size(unsigned memory) const;
    std::uint32_t sector_size(unsigned memory) const;

    // Byte access to a memory (address inside memory_size; out of range reads 0xFF and ignores writes).
    std::uint8_t read(unsigned memory, std::uint64_t address) const;
    void program(unsigned memory, std::uint64_t address, std::uint8_t value);
    void erase_sector(unsigned memory, std::uint64_t address); // the sector holding `address`

    void set_program_fault(bool fail) { m_program_fault = fail; }
    bool program_fault() const { return m_program_fault; }
    std::size_t used_blocks() const; // 4 KiB blocks holding data, over every chip

private:
    flash_chip* chip_of(unsigned memory, std::uint64_t address, std::uint64_t& chip_address);

    std::uint32_t m_code;                                           // card code
    std::vector<std::unique_ptr<flash_chip>> m_cfi, m_qspi, m_nand; // chips by family
    bool m_program_fault = false;                                   // fault: writes ignored
};

} // namespace khsim

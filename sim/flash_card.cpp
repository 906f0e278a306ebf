// Flash cards: the memory table, sparse chips and the interleaving of side-by-side chips.
#include "flash_card.h"

namespace khsim {

// Mirrors the bench library's memory list (short names, one-hot order, "256Mb" quad-SPI chips) and
// flash-geometry list (CFI and NAND density, data width, QSPI chip count) for the memories of Flash Card 1.
// The quad-SPI chips hold the 256 Mbit their memory names give: a DUT image's page 1 may start above
// 16 MiB (0x01100000 for the Quenda V row).
const flash_memory_layout k_flash_memories[k_flash_memory_count] = {
    {"cfi1", flash_kind::cfi, 0, 1, 2, std::uint64_t{256} << 20, 128U << 10, "CFI_512MB"},
    {"cfi2", flash_kind::cfi, 0, 2, 2, std::uint64_t{256} << 20, 128U << 10, "CFI_512MB"},
    {"qspi1", flash_kind::qspi, 0, 1, 1, std::uint64_t{32} << 20, 64U << 10, "QSPI_512MB"},
    {"qspi2", flash_kind::qspi, 0, 2, 1, std::uint64_t{32} << 20, 64U << 10, "QSPI_512MB"},
    {"qspi3", flash_kind::qspi, 0, 4, 1, std::uint64_t{32} << 20, 64U << 10, "QSPI_512MB"},
    {"nand1", flash_kind::nand, 0, 1, 2, std::uint64_t{128} << 20, 128U << 10, "NAND_512MB"},
};

// Linear search over the table comparing the exact, case-sensitive short name; the first matching
// row's index is returned, and any unknown name gives nullopt.
std::optional<unsigned> flash_memory_index(const std::string& short_name) {
    for (unsigned i = 0; i < k_flash_memory_count; ++i) {
        if (short_name == k_flash_memories[i].short_name) {
            return i;
        }
    }
    return std::nullopt;
}

std::uint32_t flash_card_memories(std::uint32_t card_code) {
    // Mirrors the flash-card list: "Flash Card 1" (code 4) supports memory mask 63, codes 5 to 11 none.
    return card_code == 0x4 ? 0x3F : 0;
}

// A block index is the address divided by 4096 and the offset is the remainder: address 5000 is
// byte 904 of block 1. A block that was never created reads 0xFF, and that includes addresses past
// the chip size, because program never creates blocks there.
std::uint8_t flash_chip::read(std::uint64_t address) const {
    const auto it = m_blocks.find(address / k_block);
    return it == m_blocks.end() ? 0xFF : it->second[address % k_block];
}

void flash_chip::program(std::uint64_t address, std::uint8_t value) {
    // Writing 0xFF is skipped because ANDing all ones changes nothing and would only create a
    // block. Addresses past the chip size are dropped.
    if (address >= m_size || value == 0xFF) {
        return;
    }
    auto& block = m_blocks[address / k_block];
    // A new block is filled with 0xFF first, so its other bytes still read as erased and the AND
    // below works on erased cells.
    if (block.empty()) {
        block.assign(k_block, 0xFF);
    }
    block[address % k_block] &= value;
}

void flash_chip::erase(std::uint64_t address, std::uint64_t length) {
    // The range is rounded outward to block bounds: first is the block holding the start, and last
    // is the block after the end, rounded up. For erase(0x20000, 0x20000) that gives first 32 and
    // last 64, so blocks 32 to 63 are dropped and read 0xFF again. Dropping a block also lowers
    // blocks().
    const std::uint64_t first = address / k_block, last = (address + length + k_block - 1) / k_block;
    m_blocks.erase(m_blocks.lower_bound(first), m_blocks.lower_bound(last));
}

// A card whose code carries no memories gets no chips at all. Otherwise each family is sized from
// the rows that use one chip (0, 2 and 5). The multi-chip memories reach the same chips through
// first_chip plus their interleave index, so qspi3 spans QSPI chips 0 to 3.
flash_card::flash_card(std::uint32_t card_code) : m_code(card_code) {
    if (flash_card_memories(card_code) == 0) {
        return;
    }
    for (unsigned i = 0; i < 2; ++i) {
        m_cfi.push_back(std::make_unique<flash_chip>(k_flash_memories[0].chip_size));
    }
    for (unsigned i = 0; i < 4; ++i) {
        m_qspi.push_back(std::make_unique<flash_chip>(k_flash_memories[2].chip_size));
    }
    m_nand.push_back(std::make_unique<flash_chip>(k_flash_memories[5].chip_size));
}

// The bounds check comes before has_memory, which shifts the mask by the index. The size is
// chip_size times chips: for cfi2 that is 256 MiB × 2 = 512 MiB. A memory the card lacks reports
// 0.
std::uint64_t flash_card::memory_size(unsigned memory) const {
    if (memory >= k_flash_memory_count || !has_memory(memory)) {
        return 0;
    }
    return k_flash_memories[memory].chip_size * k_flash_memories[memory].chips;
}

// A memory sector is the same sector of every chip, so for qspi3 it is 64 KiB × 4 = 256 KiB. A
// result of 0 marks a memory that is unknown or absent.
std::uint32_t flash_card::sector_size(unsigned memory) const {
    if (memory >= k_flash_memory_count || !has_memory(memory)) {
        return 0;
    }
    return k_flash_memories[memory].chip_sector * k_flash_memories[memory].chips;
}

// memory_size is 0 for absent memories, so every address fails here and callers see null.
// Interleave example, cfi2 (u=2, n=2) at address 6: the word is 3, 3 % 2 picks chip 1, and the
// chip byte is (6 / 4) × 2 + 6 % 2 = 2. For qspi3 (u=1, n=4), address 9 lands in chip 1 at byte 2.
flash_chip* flash_card::chip_of(unsigned memory, std::uint64_t address, std::uint64_t& chip_address) {
    if (address >= memory_size(memory)) {
        return nullptr;
    }
    const flash_memory_layout& layout = k_flash_memories[memory];
    const std::uint64_t unit = layout.word_bytes, n = layout.chips;
    const unsigned chip = layout.first_chip + static_cast<unsigned>((address / unit) % n);
    chip_address = (address / (unit * n)) * unit + address % unit;
    auto& family = layout.kind == flash_kind::cfi ? m_cfi : layout.kind == flash_kind::qspi ? m_qspi : m_nand;
    return family[chip].get();
}

std::uint8_t flash_card::read(unsigned memory, std::uint64_t address) const {
    std::uint64_t at = 0;
    // chip_of only looks chips up, so the cast lets read share it without changing the card.
    const flash_chip* chip = const_cast<flash_card*>(this)->chip_of(memory, address, at);
    return chip ? chip->read(at) : 0xFF;
}

void flash_card::program(unsigned memory, std::uint64_t address, std::uint8_t value) {
    std::uint64_t at = 0;
    flash_chip* chip = chip_of(memory, address, at);
    // The fault is checked here, so while it is set, writes leave the chips as they were.
    if (chip && !m_program_fault) {
        chip->program(at, value);
    }
}

// The memory sector index is scaled to a chip sector. For cfi2 at address 0x50000: 0x50000 / 256
// KiB = 1 and 1 × 128 KiB = 0x20000, so CFI chips 0 and 1 each erase [0x20000, 0x40000). The
// program fault blocks erases too.
void flash_card::erase_sector(unsigned memory, std::uint64_t address) {
    const std::uint64_t sector = sector_size(memory);
    if (sector == 0 || address >= memory_size(memory) || m_program_fault) {
        return;
    }
    const flash_memory_layout& layout = k_flash_memories[memory];
    const std::uint64_t chip_start = (address / sector) * layout.chip_sector;
    auto& family = layout.kind == flash_kind::cfi ? m_cfi : layout.kind == flash_kind::qspi ? m_qspi : m_nand;
    for (unsigned c = 0; c < layout.chips; ++c) {
        family[layout.first_chip + c]->erase(chip_start, layout.chip_sector);
    }
}

// Counts the 4 KiB blocks each chip has allocated, meaning blocks written since their last erase.
std::size_t flash_card::used_blocks() const {
    std::size_t used = 0;
    for (const auto* family : {&m_cfi, &m_qspi, &m_nand}) {
        for (const auto& chip : *family) {
            used += chip->blocks();
        }
    }
    return used;
}

} // namespace khsim

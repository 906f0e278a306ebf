// Serial configuration device: bit-level SPI transactions, the command set, WEL/WIP and sparse storage.
#include "serial_flash.h"

#include <algorithm>

namespace khsim {

namespace {

struct flash_row {
    flash_type type;
    const char* name;
    std::uint64_t size;
    std::uint32_t id; // fictional identification bytes
};

constexpr flash_row k_flash_rows[] = {
    {flash_type::none, "none", 0, 0},
    {flash_type::sfm128, "sfm128", std::uint64_t{16} << 20, 0x4B2018},
    {flash_type::qfm128, "qfm128", std::uint64_t{16} << 20, 0x4BBA18},
    {flash_type::qfm256, "qfm256", std::uint64_t{32} << 20, 0x4BBA19},
    {flash_type::qfm512, "qfm512", std::uint64_t{64} << 20, 0x4BBA20},
    {flash_type::unknown, "unknown", std::uint64_t{16} << 20, 0x4B7118},
};

// An unlisted type falls back to the first row, so it reads as size 0 and id 0.
const flash_row& row_of(flash_type type) {
    for (const auto& row : k_flash_rows) {
        if (row.type == type) {
            return row;
        }
    }
    return k_flash_rows[0];
}

// k_ignored has no case in the switches below, so a command replaced by it does nothing.
constexpr std::uint8_t k_read_id = 0x9F, k_read_status = 0x05, k_write_enable = 0x06, k_write_disable = 0x04,
                       k_read3 = 0x03, k_read4 = 0x13, k_program3 = 0x02, k_program4 = 0x12, k_erase3 = 0xD8,
                       k_erase4 = 0xDC, k_bulk_erase = 0xC7, k_ignored = 0x00;

} // namespace

const char* flash_type_name(flash_type type) {
    return row_of(type).name;
}

std::optional<flash_type> flash_type_from_name(const std::string& name) {
    for (const auto& row : k_flash_rows) {
        if (name == row.name) {
            return row.type;
        }
    }
    return std::nullopt;
}

serial_flash::serial_flash(flash_type type) : m_type(type) {}

std::uint64_t serial_flash::size() const {
    return row_of(m_type).size;
}

std::uint32_t serial_flash::jedec_id() const {
    return row_of(m_type).id;
}

// Addresses wrap at the device size; e.g. 0x12345 is sector 1, offset 0x2345, and a sector never
// written reads 0xFF.
std::uint8_t serial_flash::read(std::uint64_t address) const {
    if (size() == 0) {
        return 0xFF;
    }
    address %= size();
    const auto it = m_sectors.find(static_cast<std::uint32_t>(address / k_sector_bytes));
    return it == m_sectors.end() ? 0xFF : it->second[address % k_sector_bytes];
}

void serial_flash::read(std::uint64_t address, std::uint8_t* out, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = read(address + i);
    }
}

// Reselecting without a deselect first ends the open transaction as a deselect would, then starts
// a fresh one with MISO driving 1s.
void serial_flash::select() {
    if (m_selected) {
        deselect();
    }
    m_selected = true;
    m_in = 0;
    m_in_bits = 0;
    m_out = 0xFF;
    m_out_bit = 0;
    m_bytes = 0;
    m_command = k_ignored;
    m_address = 0;
    m_read_at = 0;
    m_page.clear();
}

// Released, the line reads 1; otherwise bits go MSB first, with m_out_bit 0 being bit 7.
bool serial_flash::miso() const {
    if (!m_selected) {
        return true;
    }
    return ((m_out >> (7 - m_out_bit)) & 1U) != 0;
}

// After each eighth bit the byte is handled and the next output byte chosen, so a reply depends on
// the bytes already received.
void serial_flash::clock(bool mosi) {
    if (!m_selected) {
        return;
    }
    m_in = static_cast<std::uint8_t>((m_in << 1) | (mosi ? 1U : 0U));
    ++m_in_bits;
    ++m_out_bit;
    if (m_in_bits == 8) {
        take_byte(m_in);
        m_in = 0;
        m_in_bits = 0;
        m_out = next_output();
        m_out_bit = 0;
    }
}

unsigned serial_flash::address_bytes() const {
    switch (m_command) {
    case k_read3:
    case k_program3:
    case k_erase3:
        return 3;
    case k_read4:
    case k_program4:
    case k_erase4:
        return 4;
    default:
        return 0;
    }
}

std::uint64_t serial_flash::mask_address(std::uint64_t address) const {
    if (address_bytes() == 3) {
        address &= 0xFFFFFF;
    }
    return size() == 0 ? 0 : address % size();
}

// m_bytes counts bytes including this one: index 0 is the command, 1..address_bytes the address,
// the rest data.
void serial_flash::take_byte(std::uint8_t byte) {
    const std::size_t index = m_bytes++;
    if (index == 0) {
        // While a program or erase runs, only the status can be read.
        m_command = (m_busy_reads > 0 && byte != k_read_status) ? k_ignored : byte;
        return;
    }
    const unsigned address_length = address_bytes();
    if (index <= address_length) {
        // Address bytes arrive most significant first: 01 23 45 builds 0x012345.
        m_address = (m_address << 8) | byte;
        if (index == address_length) {
            m_address = mask_address(m_address);
            m_read_at = m_address;
        }
        return;
    }
    if (m_command == k_program3 || m_command == k_program4) {
        m_page.push_back(byte);
        // Only the last 256 data bytes are kept; program_page works out where they land.
        if (m_page.size() > k_page_bytes) {
            m_page.erase(m_page.begin());
        }
    }
}

std::uint8_t serial_flash::next_output() {
    switch (m_command) {
    case k_read_id: {
        // After the command byte n is 0 and the top id byte goes out; the next two id bytes
        // follow, then 0xFF.
        const std::size_t n = m_bytes - 1; // id bytes already sent
        return n < 3 ? static_cast<std::uint8_t>(jedec_id() >> (8 * (2 - n))) : 0xFF;
    }
    case k_read_status: {
        // Each status byte chosen, one per byte clocked, uses up one busy read, so WIP clears
        // after k_program_busy_reads or k_erase_busy_reads of them.
        const auto status = static_cast<std::uint8_t>((m_busy_reads > 0 ? 1U : 0U) | (m_wel ? 2U : 0U));
        if (m_busy_reads > 0) {
            --m_busy_reads;
        }
        return status;
    }
    case k_read3:
    case k_read4:
        // Data starts after the last address byte and wraps at the device end.
        if (m_bytes >= 1 + std::size_t{address_bytes()}) {
            const std::uint8_t value = read(m_read_at);
            m_read_at = (m_read_at + 1) % size();
            return value;
        }
        return 0xFF;
    default:
        return 0xFF;
    }
}

void serial_flash::deselect() {
    if (!m_selected) {
        return;
    }
    m_selected = false;
    // A command only counts when chip select rises on a byte boundary.
    if (m_in_bits == 0) {
        finish_command();
    }
}

void serial_flash::finish_command() {
    // Write enable and disable count only when the command byte came alone; an erase needs exactly
    // its address bytes, a program at least one data byte, a bulk erase nothing more.
    const std::size_t address_end = 1 + std::size_t{address_bytes()};
    switch (m_command) {
    case k_write_enable:
        m_wel = m_bytes == 1 ? true : m_wel;
        break;
    case k_write_disable:
        m_wel = m_bytes == 1 ? false : m_wel;
        break;
    case k_program3:
    case k_program4:
        if (m_wel && m_bytes > address_end) {
            program_page();
        }
        break;
    case k_erase3:
    case k_erase4:
        if (m_wel && m_bytes == address_end) {
            erase_sector(m_address);
        }
        break;
    case k_bulk_erase:
        if (m_wel && m_bytes == 1) {
            // Under program_fault the erase changes nothing but still counts, clears WEL and sets
            // WIP.
            if (!m_program_fault) {
                m_sectors.clear();
            }
            ++m_erases;
            m_wel = false;
            m_busy_reads = k_erase_busy_reads;
        }
        break;
    default:
        break;
    }
}

void serial_flash::program_page() {
    // E.g. address 0x1F0 and 300 data bytes with a 3-byte address: base 0x100, 304 bytes in all,
    // skipped 304 - 4 - 256 = 44, start (0x1F0 + 44) & 0xFF = 0x1C, so the first kept byte goes to
    // 0x11C and later ones wrap inside the page.
    const std::uint64_t base = m_address & ~std::uint64_t{k_page_bytes - 1};
    const std::size_t skipped = m_bytes - (1 + std::size_t{address_bytes()}) - m_page.size();
    const std::uint64_t start = (m_address + skipped) & (k_page_bytes - 1);
    if (!m_program_fault) {
        for (std::size_t i = 0; i < m_page.size(); ++i) {
            const std::uint64_t address = base + ((start + i) & (k_page_bytes - 1));
            auto& sector = m_sectors[static_cast<std::uint32_t>(address / k_sector_bytes)];
            // A sector's first write materialises it as all 0xFF so unwritten bytes still read
            // erased; the AND only clears bits.
            if (sector.empty()) {
                sector.assign(k_sector_bytes, 0xFF);
            }
            sector[address % k_sector_bytes] &= m_page[i];
        }
    }
    ++m_programs;
    m_wel = false;
    m_busy_reads = k_program_busy_reads;
}

void serial_flash::erase_sector(std::uint64_t address) {
    if (!m_program_fault) {
        // Dropping the map entry makes the whole 64 KiB sector containing the address read 0xFF.
        m_sectors.erase(static_cast<std::uint32_t>(address / k_sector_bytes));
    }
    ++m_erases;
    m_wel = false;
    m_busy_reads = k_erase_busy_reads;
}

} // namespace khsim

// Serial configuration device commands over the serial flash loader's SPI bridge. Only the
// commands whose answer is read (identification, status, read) capture TDO; the others are
// sent write-only, so that the JTAG server sends each with the status read after it.
#include "pgme/pgme_sfl.h"

#include <algorithm>

namespace {

// The read, program and erase opcodes take a four-byte address, written by push_address.
constexpr uint8_t k_read_id = 0x9F, k_read_status = 0x05, k_write_enable = 0x06, k_read4 = 0x13,
                  k_program4 = 0x12, k_erase4 = 0xDC;
constexpr uint8_t k_status_busy = 0x01, k_status_write_enabled = 0x02;
constexpr int k_ready_polls = 10000;       // status reads before a program or erase counts as hung
// With the opcode and address, one read transaction is 5 + 4096 bytes, 32808 scan bits.
constexpr std::size_t k_read_chunk = 4096; // data bytes per read transaction

struct KNOWN_FLASH {
    uint32_t id;
    uint32_t code;
    const char* name;
};
// Identification codes of the supported serial configuration devices.
constexpr KNOWN_FLASH k_known[] = {
    {0x4B2018, PGME_FLASH_SFM128, "SFM128"},
    {0x4BBA18, PGME_FLASH_QFM128, "QFM128"},
    {0x4BBA19, PGME_FLASH_QFM256, "QFM256"},
    {0x4BBA20, PGME_FLASH_QFM512, "QFM512"},
};

// Big-endian: 0x00012345 goes out as 00 01 23 45.
void push_address(std::vector<uint8_t>& bytes, uint32_t address) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(address >> shift));
    }
}

} // namespace

// All zeros or all ones means no device drove the data line; any other code missing from k_known
// is PGME_FLASH_UNKNOWN.
uint32_t pgme_flash_code(uint32_t jedec_id) {
    if (jedec_id == 0 || jedec_id == 0xFFFFFF) {
        return PGME_FLASH_NONE; // the data line floats: nothing answers
    }
    for (const auto& known : k_known) {
        if (known.id == jedec_id) {
            return known.code;
        }
    }
    return PGME_FLASH_UNKNOWN;
}

// "" also for PGME_FLASH_NONE and PGME_FLASH_UNKNOWN, which k_known does not list.
const char* pgme_flash_name(uint32_t code) {
    for (const auto& known : k_known) {
        if (known.code == code) {
            return known.name;
        }
    }
    return "";
}

namespace {

// SPI sends the most significant bit first; scan bit k carries bit 7 - k % 8 of byte k / 8.
std::vector<uint8_t> scan_bits(const std::vector<uint8_t>& out) {
    // Reverses each byte's bits: 0x9F (1001 1111) becomes 0xF9, so its most significant bit is
    // shifted first.
    std::vector<uint8_t> tdi(out.size(), 0);
    for (std::size_t k = 0; k < out.size() * 8; ++k) {
        if ((out[k / 8] >> (7 - k % 8)) & 1U) {
            tdi[k / 8] = static_cast<uint8_t>(tdi[k / 8] | (1U << (k % 8)));
        }
    }
    return tdi;
}

} // namespace

bool PGME_SERIAL_FLASH::send(const std::vector<uint8_t>& out) {
    if (!m_hub.vdr_stream(static_cast<uint32_t>(out.size() * 8), scan_bits(out).data(), nullptr)) {
        m_error = "the serial flash loader's scan failed";
        return false;
    }
    return true;
}

// in[i] is the byte clocked in while out[i] went out, mapped back to most significant bit first,
// so a device's answer sits after the command bytes.
bool PGME_SERIAL_FLASH::transfer(const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    const std::size_t bits = out.size() * 8;
    const std::vector<uint8_t> tdi = scan_bits(out);
    std::vector<uint8_t> tdo(out.size(), 0);
    if (!m_hub.vdr_stream(static_cast<uint32_t>(bits), tdi.data(), tdo.data())) {
        m_error = "the serial flash loader's scan failed";
        return false;
    }
    in.assign(out.size(), 0);
    for (std::size_t k = 0; k < bits; ++k) {
        if ((tdo[k / 8] >> (k % 8)) & 1U) {
            in[k / 8] = static_cast<uint8_t>(in[k / 8] | (1U << (7 - k % 8)));
        }
    }
    return true;
}

bool PGME_SERIAL_FLASH::read_id(uint32_t& id) {
    std::vector<uint8_t> in;
    if (!transfer({k_read_id, 0, 0, 0}, in)) {
        return false;
    }
    // in[0] was clocked during the opcode; the three identification bytes follow it.
    id = (static_cast<uint32_t>(in[1]) << 16) | (static_cast<uint32_t>(in[2]) << 8) | in[3];
    return true;
}

bool PGME_SERIAL_FLASH::read(uint32_t address, uint8_t* data, std::size_t count) {
    std::vector<uint8_t> out, in;
    // count 0 sends nothing and returns true; count 5000 makes a 4096-byte read and then a
    // 904-byte read at address + 4096.
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(k_read_chunk, count - done);
        out.assign(1, k_read4);
        push_address(out, static_cast<uint32_t>(address + done));
        out.resize(5 + n, 0);
        if (!transfer(out, in)) {
            return false;
        }
        std::copy(in.begin() + 5, in.end(), data + done);
        done += n;
    }
    return true;
}

bool PGME_SERIAL_FLASH::write_enable() {
    std::vector<uint8_t> in;
    // Write enable and the status read are separate chip-select cycles; status bit 0x02 shows the
    // device took the enable.
    if (!send({k_write_enable}) || !transfer({k_read_status, 0}, in)) {
        return false;
    }
    if (!(in[1] & k_status_write_enabled)) {
        m_error = "the serial configuration device does not accept writes";
        return false;
    }
    return true;
}

bool PGME_SERIAL_FLASH::wait_ready() {
    std::vector<uint8_t> in;
    // Each poll is one status read; the first reply without the busy bit ends the wait.
    for (int poll = 0; poll < k_ready_polls; ++poll) {
        if (!transfer({k_read_status, 0}, in)) {
            return false;
        }
        if (!(in[1] & k_status_busy)) {
            return true;
        }
    }
    m_error = "the serial configuration device stays busy";
    return false;
}

bool PGME_SERIAL_FLASH::erase_sector(uint32_t address) {
    std::vector<uint8_t> out{k_erase4};
    push_address(out, address);
    // The erase command is sent only after write enable is confirmed, and the call succeeds only
    // once the device stops being busy.
    return write_enable() && send(out) && wait_ready();
}

bool PGME_SERIAL_FLASH::program_page(uint32_t address, const uint8_t* data, std::size_t count) {
    // Address 0x1F0 with 32 bytes gives 0xF0 + 0x20 = 0x110 > 0x100 and is refused; count 0 gets
    // the same message.
    if (count == 0 || count > k_page_bytes || (address % k_page_bytes) + count > k_page_bytes) {
        m_error = "page program crosses a page boundary";
        return false;
    }
    std::vector<uint8_t> out{k_program4};
    push_address(out, address);
    out.insert(out.end(), data, data + count);
    return write_enable() && send(out) && wait_ready();
}

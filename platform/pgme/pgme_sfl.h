// Programmer engine library: a serial configuration device reached through a DUT's serial flash loader.
//
// The loader's debug-hub node (node id 4) bridges its virtual instruction 1 to the device's SPI bus: one
// USER0 scan is one chip-select cycle, each clock of Shift-DR sends one bit (TDI) and returns one (TDO),
// and bytes go most significant bit first. This class speaks the device's command set over that bridge
// (read id 0x9F, status 0x05, write enable 0x06, 4-byte read 0x13, page program 0x12, sector erase 0xDC)
// and knows the identification codes of the devices the bench supports.
#pragma once

#include "pgme/pgme_hub.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Detected-device codes as the bench library reads them from user ini variable 93 (bits 13..11).
enum PGME_FLASH_CODE : uint32_t {
    PGME_FLASH_NONE = 0,
    PGME_FLASH_SFM128 = 1,
    PGME_FLASH_QFM128 = 2,
    PGME_FLASH_QFM256 = 3,
    PGME_FLASH_QFM512 = 4,
    PGME_FLASH_UNKNOWN = 5,
};

// Code of a 3-byte identification (first byte in bits 23..16); the name of a known code ("" otherwise).
uint32_t pgme_flash_code(uint32_t jedec_id);
const char* pgme_flash_name(uint32_t code);

class PGME_SERIAL_FLASH {
public:
    static constexpr uint32_t k_sector_bytes = 0x10000;
    static constexpr uint32_t k_page_bytes = 256;

    // `hub` must have the loader's node selected with instruction 1.
    explicit PGME_SERIAL_FLASH(PGME_HUB& hub) : m_hub(hub) {}

    // One chip-select cycle: `out` sent, as many bytes received into `in`.
    bool transfer(const std::vector<uint8_t>& out, std::vector<uint8_t>& in);
    // The same cycle for a command whose answer nobody reads (write enable, program, erase):
    // nothing is captured, so the JTAG server may send it together with the next read.
    bool send(const std::vector<uint8_t>& out);
    bool read_id(uint32_t& id);
    bool read(uint32_t address, uint8_t* data, std::size_t count);
    bool erase_sector(uint32_t address);
    // At most one 256-byte page; the bytes must not cross a page boundary.
    bool program_page(uint32_t address, const uint8_t* data, std::size_t count);
    const std::string& error() const { return m_error; }

private:
    bool write_enable();
    bool wait_ready();

    PGME_HUB& m_hub;     // the loader's hub, node selected
    std::string m_error; // why the last call failed
};

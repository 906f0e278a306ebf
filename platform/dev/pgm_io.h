// Programmer I/O library: the programmer's device index. A device entry holds
// the part's JTAG information (its IDCODEs), taken from the device data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct DEV_DATABASE;

class PGM_JTAG_INFO {
public:
    explicit PGM_JTAG_INFO(std::vector<uint32_t> idcodes) : m_idcodes(std::move(idcodes)) {}
    uint32_t idcode_count() const { return static_cast<uint32_t>(m_idcodes.size()); }
    // IDCODE number `index` (0xFFFFFFFF when there is none).
    uint32_t idcode(uint32_t index) const { return index < m_idcodes.size() ? m_idcodes[index] : 0xFFFFFFFF; }

private:
    std::vector<uint32_t> m_idcodes; // the device's IDCODEs, main one first
};

class PGM_DEVICE {
public:
    PGM_DEVICE(std::string part_name, std::string pgm_name, PGM_JTAG_INFO jtag_info)
        : m_part_name(std::move(part_name)), m_pgm_name(std::move(pgm_name)),
          m_jtag_info(std::move(jtag_info)) {}
    const std::string& part_name() const { return m_part_name; }
    const std::string& pgm_name() const { return m_pgm_name; }
    const PGM_JTAG_INFO& jtag_info() const { return m_jtag_info; }

private:
    std::string m_part_name;   // part name as the device data lists it
    std::string m_pgm_name;    // programmer name of its device
    PGM_JTAG_INFO m_jtag_info; // JTAG information of its device
};

// Device entries stay valid for the life of the index object.
class PGM_DEVICE_INDEX {
public:
    PGM_DEVICE_INDEX();
    ~PGM_DEVICE_INDEX();
    PGM_DEVICE_INDEX(const PGM_DEVICE_INDEX&) = delete;
    PGM_DEVICE_INDEX& operator=(const PGM_DEVICE_INDEX&) = delete;

    // The device entry of a part (case-insensitive name), or null when the
    // part is unknown. `is_engineering`, when given, tells whether the part
    // is an engineering sample.
    const PGM_DEVICE* lookup_device(const std::string& part_name, bool* is_engineering);

private:
    std::shared_ptr<const DEV_DATABASE> m_database;            // device data
    std::map<uint32_t, std::unique_ptr<PGM_DEVICE>> m_devices; // entries built so far, by part enum
};

// Programmer I/O library: builds device entries of the programmer's index from
// the device data on demand and keeps them for the index object's life.
#include "dev/pgm_io.h"

#include "dev/dev.h"

PGM_DEVICE_INDEX::PGM_DEVICE_INDEX() : m_database(dev_get_database()) {}

PGM_DEVICE_INDEX::~PGM_DEVICE_INDEX() = default;

const PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(const std::string& part_name, bool* is_engineering) {
    const DEV_PART_ENUM part_enum = m_database->find_part(part_name);
    const DEV_PART_RECORD* part = m_database->part(part_enum);
    if (!part) {
        return nullptr;
    }
    if (is_engineering) {
        *is_engineering = (part->traits & (1u << DEV_TRAIT_ENGINEERING)) != 0;
    }
    auto& entry = m_devices[part_enum];
    if (!entry) {
        const DEV_DEVICE_RECORD* device = m_database->device(part->device);
        entry = std::make_unique<PGM_DEVICE>(part->name, device->pgm_name, PGM_JTAG_INFO(device->idcodes));
    }
    return entry.get();
}

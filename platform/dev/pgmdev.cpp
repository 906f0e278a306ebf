// Device grammar library: looks a part up in the shared device data and builds
// the programmer's names from its device and package.
#include "dev/pgmdev.h"

#include "dev/dev.h"
#include "stl/stl.h"

std::string PGMDEV_DEVICE_GRAMMAR_MGR::get_pgm_name(const std::string& part_name, bool full_name,
                                                    bool upper_case) {
    const auto db = dev_get_database();
    const DEV_PART_RECORD* part = db->part(db->find_part(part_name));
    if (!part) {
        return "";
    }
    std::string name = db->device(part->device)->pgm_name;
    if (full_name) {
        name += part->package;
    }
    return upper_case ? stl_toupper(name) : name;
}

std::string PGMDEV_DEVICE_GRAMMAR_MGR::get_package_name(const std::string& part_name, bool programmer_view) {
    const auto db = dev_get_database();
    const DEV_PART_RECORD* part = db->part(db->find_part(part_name));
    if (!part || (programmer_view && (part->traits & (1u << DEV_TRAIT_NO_PROGRAMMER)) != 0)) {
        return "";
    }
    return part->package;
}

// PGMD_COMMON::get_part_name_from_device: walks the device database's part list
// of one family and device in three passes of widening filters (released
// preferred parts, released parts, all parts) and returns the first part whose
// programmer short name equals the requested name.
#include "pgmd_common.h"

#include "dev/pgm_common.h"
#include "dev/pgmdev.h"

// When no short name matches, the result is the name of the last part examined, or empty if no
// pass listed a part. The check below reports an internal error in that case but still returns
// that value.
std::string PGMD_COMMON::get_part_name_from_device(const std::string& device_name,
                                                   DEV_FAMILY_ENUM family_enum, DEV_DEVICE_ENUM device_enum,
                                                   bool include_all) {
    std::string result;
    PGMD_ASSERT(dstr_is_valid_dev_device_enum(device_enum) && dstr_is_valid_dev_family_enum(family_enum));
    struct PASS_FLAGS {
        bool released_only;
        bool preferred_only;
        bool include_migration;
    };
    // The passes widen in order: released preferred parts, then released parts, then all parts.
    // Migration parts are never requested, and a match in an earlier pass stops the later ones.
    const PASS_FLAGS passes[] = {{true, true, false}, {true, false, false}, {false, false, false}};
    const std::string family_name = dstr_get_user_string(family_enum);
    const std::string device_user_name = dstr_get_user_string(device_enum);
    std::string part_short_name;
    bool found = false;
    for (const PASS_FLAGS& pass : passes) {
        if (found) {
            break;
        }
        // A new manager is built for each pass. Parts listed again by a wider pass are compared
        // again.
        const DEV_PART_MANAGER part_manager;
        const std::vector<DEV_PART_ENUM> parts =
            part_manager.get_part_list(family_name, device_user_name, "ANY", "ANY", "ANY", "any",
                                       pass.released_only, pass.preferred_only, pass.include_migration);
        for (DEV_PART_ENUM part_enum : parts) {
            // Engineering samples are skipped unless include_all is set, so a name that only an
            // engineering part carries is not found.
            if (!include_all && part_manager.test_part_trait_of(part_enum, DEV_TRAIT_ENGINEERING)) {
                continue;
            }
            PGMD_ASSERT(dstr_is_valid_dev_part_enum(part_enum));
            result = dstr_get_user_string(part_enum);
            part_short_name = PGMDEV_DEVICE_GRAMMAR_MGR::get_pgm_name(result, false, false);
            if (PGM_COMMON::compare_string(device_name, part_short_name, false)) {
                found = true;
                break;
            }
        }
    }
    // This runs whether or not a part matched.
    DMGR_UTILITY::destroy_device();
    PGMD_ASSERT(PGM_COMMON::compare_string(device_name, part_short_name));
    return result;
}

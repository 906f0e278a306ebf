// Device database library: device families, devices (dies) and orderable parts,
// read from the installation's device data file
// "<device_db_dir>/pgm_db/devices/device_data.txt" (format in
// data/pgm_db/devices/README.md).
//
// The data is loaded on first use and shared by every caller until
// DMGR_UTILITY::destroy_device() drops it; the next use loads it again (so a
// changed "device_db_dir" setting takes effect). A DEV_PART_MANAGER keeps the
// data it was created with for its whole life. Enumerators: a family is the
// number its record gives (0 = no family); devices and parts are numbered from
// 1 in file order (0 = invalid).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum DEV_FAMILY_ENUM : uint32_t {
    DEV_FAMILY_NONE = 0,
    // Families with their own SFL project settings; the other values come from the data file.
    DEV_FAMILY_QUENDA_V = 8,
    DEV_FAMILY_QUENDA_V_GZ = 9,
    DEV_FAMILY_TAMRIN_10_GX = 15,
    DEV_FAMILY_TAMRIN_V = 19,
    DEV_FAMILY_QUENDA_10 = 50,
    DEV_FAMILY_VELMOR_V = 61,
    DEV_FAMILY_PELL_10 = 71,
};
constexpr uint32_t DEV_FAMILY_ENUM_LIMIT = 256; // family numbers are below this

enum DEV_DEVICE_ENUM : uint32_t { DEV_DEVICE_INVALID = 0 };
enum DEV_PART_ENUM : uint32_t { DEV_PART_INVALID = 0 };

// Part traits: small numbers listed per part in the data file.
enum DEV_PART_TRAIT : uint32_t {
    DEV_TRAIT_PREFERRED = 1,      // the device's preferred ordering code
    DEV_TRAIT_RELEASED = 2,       // released to production
    DEV_TRAIT_MIGRATION_ONLY = 3, // listed for board migration only, not orderable
    DEV_TRAIT_ENGINEERING = 4,    // engineering sample, hidden from name lookups
    DEV_TRAIT_NO_PROGRAMMER = 5,  // the programmer does not support the part
};

struct DEV_FAMILY_RECORD {
    DEV_FAMILY_ENUM family;  // family number
    std::string token;       // one-word name used by part lists ("VELMORV")
    std::string user_string; // display name ("Velmor V")
};

struct DEV_DEVICE_RECORD {
    std::string name;              // device (die variant) name
    DEV_FAMILY_ENUM family;        // its family
    std::string pgm_name;          // programmer name
    uint32_t pof_id;               // POF identifier
    std::vector<uint32_t> idcodes; // JTAG IDCODEs, first one is the main one
};

struct DEV_PART_RECORD {
    std::string name;        // full part name
    DEV_DEVICE_ENUM device;  // its device
    std::string package;     // package name
    std::string pins;        // pin count
    std::string speed;       // speed grade
    std::string temperature; // temperature grade
    uint32_t traits;         // bit (1 << trait) per listed trait
};

// The loaded device data; immutable once built.
struct DEV_DATABASE {
    std::string path;  // file it was read from
    std::string error; // "" when the file was read completely
    std::vector<DEV_FAMILY_RECORD> families;
    std::vector<DEV_DEVICE_RECORD> devices; // index = device enum - 1
    std::vector<DEV_PART_RECORD> parts;     // index = part enum - 1

    const DEV_FAMILY_RECORD* family(uint32_t family_enum) const;
    const DEV_DEVICE_RECORD* device(uint32_t device_enum) const;
    const DEV_PART_RECORD* part(uint32_t part_enum) const;
    DEV_PART_ENUM find_part(const std::string& name) const; // case-insensitive
};

// Parses device data text; `path` names it in error texts. On a malformed line
// the result holds no records and `error` says "path:line: reason".
std::shared_ptr<const DEV_DATABASE> dev_parse_device_data(const std::string& text, const std::string& path);
// The shared device data, loading it when needed (never null).
std::shared_ptr<const DEV_DATABASE> dev_get_database();
// The device data file of the installation.
std::string dev_get_device_data_path();

bool dstr_is_valid_dev_family_enum(DEV_FAMILY_ENUM family);
bool dstr_is_valid_dev_device_enum(DEV_DEVICE_ENUM device);
bool dstr_is_valid_dev_part_enum(DEV_PART_ENUM part);
// Display names ("" for an invalid enumerator).
std::string dstr_get_user_string(DEV_FAMILY_ENUM family);
std::string dstr_get_user_string(DEV_DEVICE_ENUM device);
std::string dstr_get_user_string(DEV_PART_ENUM part);
// Family by its one-word token or its display name, ignoring case; DEV_FAMILY_NONE when unknown.
DEV_FAMILY_ENUM dstr_get_dev_family_enum_by_string(const std::string& name);
DEV_DEVICE_ENUM dstr_get_dev_device_enum_by_string(const std::string& name);

class DEV_PART_MANAGER {
public:
    DEV_PART_MANAGER();

    // Parts in file order whose family, device, package, pin count and speed
    // grade match the given names ("ANY", any case, matches everything) and
    // whose temperature grade matches ("any" matches everything). With
    // released_only only released parts, with preferred_only only preferred
    // ordering codes; migration-only parts are left out unless include_migration.
    std::vector<DEV_PART_ENUM> get_part_list(const std::string& family, const std::string& device,
                                             const std::string& package, const std::string& pins,
                                             const std::string& speed, const std::string& temperature,
                                             bool released_only, bool preferred_only,
                                             bool include_migration) const;
    DEV_PART_ENUM get_part_enum_by_string(const std::string& name) const;
    DEV_FAMILY_ENUM get_family_of(DEV_PART_ENUM part) const;
    DEV_DEVICE_ENUM get_device_of(DEV_PART_ENUM part) const;
    // POF identifier of the part's device (0xFFFFFFFF for an invalid part).
    uint32_t get_pof_id_of(DEV_PART_ENUM part) const;
    bool test_part_trait_of(DEV_PART_ENUM part, uint32_t trait) const;

private:
    std::shared_ptr<const DEV_DATABASE> m_database; // data this manager reads
};

class DMGR_UTILITY {
public:
    // Drops the shared device data; the next use loads the file again.
    static void destroy_device();
    // Loads the device data; false with a readable reason when it cannot be used.
    static bool check_device_data(std::string& error);
};

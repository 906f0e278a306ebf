// Device data: the file format and its checks, the queries of the device
// libraries, PGMD_COMMON::get_part_name_from_device, and the installation's own
// device data and part list (coverage of every family group, consistency).
#include "sfl_fixture.h"
#include "test_support.h"

#include "pgmd_common.h"

#include "dev/pgm_common.h"
#include "dev/pgm_io.h"
#include "dev/pgmdev.h"

#include <set>

namespace {

TEST(DEVICE_DATA_FORMAT, RejectsMalformedLinesWithFileAndLine) {
    // The device VV5GXB7 exists here so that the duplicate-device and part cases have a known
    // device to refer to, and the duplicate-family case has family 61 to clash with.
    const std::string head =
        "family 61 VELMORV \"Velmor V\"\ndevice VV5GXB7 VELMORV VV5GXB7 0x41 0x02A156B5\n";
    struct CASE {
        std::string line;
        std::string error;
    };
    const CASE cases[] = {
        {"chip X", "f:3: unknown record type 'chip' (expected family, device or part)"},
        {"family 0 ZERO \"Zero\"", "f:3: family number '0' is not between 1 and 255"},
        {"family 61 OTHER \"Other\"", "f:3: family 61 OTHER is listed twice"},
        {"family 7 \"Unclosed", "f:3: unmatched double quote"},
        {"device VV5GXA5 NOFAM VV5GXA5 0x42 0x02A146B5",
         "f:3: unknown family 'NOFAM' (families must be listed before their devices)"},
        {"device VV5GXA5 VELMORV VV5GXA5 0x142 0x02A146B5",
         "f:3: POF identifier '0x142' is not 0x00 to 0xFF"},
        {"device VV5GXA5 VELMORV VV5GXA5 0x42 02A146B5",
         "f:3: IDCODE '02A146B5' is not a hexadecimal number with 0x"},
        {"device vv5gxb7 VELMORV VV5GXB7 0x41 0x02A156B5", "f:3: device vv5gxb7 is listed twice"},
        {"part VV5;rm VV5GXB7 F40 1517 2 C 1", "f:3: 'VV5;rm' may hold only letters, digits, '_' and '-'"},
        {"part VV5GXB7N2F40C2 NODEV F40 1517 2 C 1",
         "f:3: unknown device 'NODEV' (devices must be listed before their parts)"},
        {"part VV5GXB7N2F40C2 VV5GXB7 F40 1517 2 C 1,32", "f:3: trait '32' is not between 1 and 31"},
        {"part VV5GXB7N2F40C2 VV5GXB7 F40",
         "f:3: a part record is: part NAME DEVICE PACKAGE PINS SPEED TEMPERATURE TRAITS"},
    };
    // The same two-line head is reused with one bad line appended each time; the streamed line
    // identifies which case failed.
    for (const auto& c : cases) {
        const auto db = dev_parse_device_data(head + c.line + "\n", "f");
        EXPECT_EQ(db->error, c.error) << c.line;
        // A rejected file keeps nothing: even the valid family and device lines before the bad one
        // must not be left in the result.
        EXPECT_TRUE(db->parts.empty() && db->devices.empty() && db->families.empty()) << c.line;
    }
    // The head alone has no bad record but still fails, because a file without parts is an error;
    // that error names the file without a line number.
    EXPECT_EQ(dev_parse_device_data(head, "f")->error, "f: the device data lists no parts");
}

class DEVICE_QUERIES : public SFL_FIXTURE {};

TEST_F(DEVICE_QUERIES, UnreadableDeviceDataIsReportedAndAnswersNothing) {
    // The installation's data file is removed from the fixture's data folder, so the device data
    // is destroyed and checked again against a missing file.
    std::filesystem::remove(m_data + "/pgm_db/devices/device_data.txt");
    DMGR_UTILITY::destroy_device();
    std::string error;
    EXPECT_FALSE(DMGR_UTILITY::check_device_data(error));
    // The message ends with the system's text for the failed open.
    EXPECT_EQ(error, "the device data file " + m_data +
                         "/pgm_db/devices/device_data.txt: cannot be read: No such file or directory");
    // Once the data cannot be read, queries answer with their empty values (DEV_PART_INVALID, "")
    // instead of failing.
    EXPECT_EQ(DEV_PART_MANAGER().get_part_enum_by_string("VV5GXB7N2F40C2"), DEV_PART_INVALID);
    EXPECT_EQ(PGMDEV_DEVICE_GRAMMAR_MGR::get_package_name("VV5GXB7N2F40C2", true), "");
}

TEST_F(DEVICE_QUERIES, FamiliesPartsAndProgrammerNames) {
    std::string error;
    ASSERT_TRUE(DMGR_UTILITY::check_device_data(error)) << error;
    // Family lookup takes the short name in any case or the user string; a name in neither form
    // gives DEV_FAMILY_NONE.
    EXPECT_EQ(dstr_get_dev_family_enum_by_string("velmorv"), DEV_FAMILY_VELMOR_V);
    EXPECT_EQ(dstr_get_dev_family_enum_by_string("Pell 10"), DEV_FAMILY_PELL_10);
    EXPECT_EQ(dstr_get_dev_family_enum_by_string("NOSUCH"), DEV_FAMILY_NONE);
    EXPECT_EQ(dstr_get_user_string(DEV_FAMILY_VELMOR_V), "Velmor V");
    EXPECT_FALSE(dstr_is_valid_dev_family_enum(DEV_FAMILY_QUENDA_V)); // not in this data

    const DEV_PART_MANAGER parts;
    // Part names are matched regardless of case, while the user string keeps the listed upper-case
    // spelling.
    const DEV_PART_ENUM gt = parts.get_part_enum_by_string("vv5gtb7n2f40c2");
    ASSERT_NE(gt, DEV_PART_INVALID);
    EXPECT_EQ(dstr_get_user_string(gt), "VV5GTB7N2F40C2");
    EXPECT_EQ(parts.get_family_of(gt), DEV_FAMILY_VELMOR_V);
    EXPECT_EQ(parts.get_pof_id_of(gt), 0x41u);
    // An invalid part has no POF identifier and answers with all bits set.
    EXPECT_EQ(parts.get_pof_id_of(DEV_PART_INVALID), 0xFFFFFFFFu);
    // The ES part carries trait 4 and the plain part does not.
    EXPECT_TRUE(parts.test_part_trait_of(parts.get_part_enum_by_string("VV5GXB9N2F40C2ES"), 4));
    EXPECT_FALSE(parts.test_part_trait_of(gt, 4));

    EXPECT_EQ(PGMDEV_DEVICE_GRAMMAR_MGR::get_pgm_name("VV5GXB7N2F35C2", false, false), "VV5GXB7");
    // With the second flag set, the package is appended to the device name: VV5GXB7 plus F35 gives
    // VV5GXB7F35.
    EXPECT_EQ(PGMDEV_DEVICE_GRAMMAR_MGR::get_pgm_name("VV5GXB7N2F35C2", true, false), "VV5GXB7F35");
    EXPECT_EQ(PGMDEV_DEVICE_GRAMMAR_MGR::get_pgm_name("NOPART", false, false), "");
    EXPECT_EQ(PGMDEV_DEVICE_GRAMMAR_MGR::get_package_name("VV5GXB7N2F27C2", false), "F27");
    EXPECT_EQ(PGMDEV_DEVICE_GRAMMAR_MGR::get_package_name("VV5GXB7N2F27C2", true), ""); // trait 5

    PGM_DEVICE_INDEX index;
    bool engineering = false;
    const PGM_DEVICE* device = index.lookup_device("VV5GXC3N2F40C2", &engineering);
    ASSERT_NE(device, nullptr);
    // The device lists two IDCODEs; asking for a third index gives 0xFFFFFFFF rather than an
    // error.
    EXPECT_EQ(device->jtag_info().idcode(0), 0x02A196B5u);
    EXPECT_EQ(device->jtag_info().idcode(1), 0x12A196B5u);
    EXPECT_EQ(device->jtag_info().idcode(2), 0xFFFFFFFFu);
    EXPECT_FALSE(engineering);
    // The same out flag is reused; the ES part sets it true where VV5GXC3N2F40C2 left it false.
    ASSERT_NE(index.lookup_device("VV5GXB9N2F40C2ES", &engineering), nullptr);
    EXPECT_TRUE(engineering);
    // A name with characters outside a part name finds no device, and a null flag pointer is
    // accepted.
    EXPECT_EQ(index.lookup_device("VV5GXB7N2F40C2; rm -rf /", nullptr), nullptr);
}

TEST_F(DEVICE_QUERIES, PartListFiltersByTraits) {
    const DEV_PART_MANAGER parts;
    // Only the three trait flags vary; the family, device and the three "ANY"/"any" wildcards stay
    // fixed, and the wildcards are matched regardless of case.
    auto names = [&](bool released, bool preferred, bool migration) {
        std::vector<std::string> out;
        for (DEV_PART_ENUM p : parts.get_part_list("Velmor V", "VV5GXC3", "ANY", "ANY", "ANY", "any",
                                                   released, preferred, migration)) {
            out.push_back(dstr_get_user_string(p));
        }
        return out;
    };
    // With no flag set only VV5GXC3N2F40C2 is listed; setting the migration flag adds F35, and
    // also requiring released parts leaves nothing for this device.
    EXPECT_EQ(names(false, false, false), std::vector<std::string>{"VV5GXC3N2F40C2"});
    EXPECT_EQ(names(false, false, true), (std::vector<std::string>{"VV5GXC3N2F35C2", "VV5GXC3N2F40C2"}));
    EXPECT_TRUE(names(true, false, true).empty());
    // Family "any" with device VV5GXB7 and package F35 narrows the list to exactly one part.
    EXPECT_EQ(parts.get_part_list("any", "VV5GXB7", "F35", "ANY", "ANY", "ANY", false, false, false).size(),
              1u);
}

class PART_NAME_FROM_DEVICE : public SFL_FIXTURE {
protected:
    // Every lookup is made in family Velmor V; the device is given by name and converted to its
    // enum here.
    std::string lookup(const std::string& name, const std::string& device, bool include_all) {
        return PGMD_COMMON::get_part_name_from_device(
            name, DEV_FAMILY_VELMOR_V, dstr_get_dev_device_enum_by_string(device), include_all);
    }
};

TEST_F(PART_NAME_FROM_DEVICE, FindsPartsThroughThePassesAndHonoursTrait4) {
    struct CASE {
        const char* short_name;
        const char* device;
        bool include_all;
        const char* part;
    };
    const CASE cases[] = {
        {"VV5GXB7", "VV5GXB7", false, "VV5GXB7N2F40C2"},  // engineering sample listed first is passed over
        {"vv5gxb7", "VV5GXB7", true, "VV5GXB7N2F40C2ES"}, // ... unless every part is asked for
        {"VV5GXB9", "VV5GXB9", true, "VV5GXB9N2F40C2ES"}, // only an engineering sample exists
        {"VV5GXC1", "VV5GXC1", false, "VV5GXC1N2F40C2"},  // no preferred part: second pass
        {"VV5GXC3", "VV5GXC3", false,
         "VV5GXC3N2F40C2"}, // nothing released: third pass, migration part left out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookup(c.short_name, c.device, c.include_all), c.part)
            << c.short_name << " " << c.include_all;
    }
}

// The lookup reports an internal error carrying the text of the condition that failed: a device
// with only an engineering sample when not every part is asked for, a short name that differs from
// the device, an unknown device, and a family absent from the data.
TEST_F(PART_NAME_FROM_DEVICE, ReportsInternalErrors) {
    EXPECT_EQ(internal_error_of([&] { lookup("VV5GXB9", "VV5GXB9", false); }),
              "PGM_COMMON::compare_string(device_name, part_short_name)");
    EXPECT_EQ(internal_error_of([&] { lookup("VV5GTB7", "VV5GXB7", true); }),
              "PGM_COMMON::compare_string(device_name, part_short_name)");
    EXPECT_EQ(internal_error_of([&] { lookup("VV5GXB7", "NODEVICE", true); }),
              "dstr_is_valid_dev_device_enum(device_enum) && dstr_is_valid_dev_family_enum(family_enum)");
    EXPECT_EQ(internal_error_of([&] {
                  PGMD_COMMON::get_part_name_from_device("VV5GXB7", DEV_FAMILY_QUENDA_V,
                                                         dstr_get_dev_device_enum_by_string("VV5GXB7"), true);
              }),
              "dstr_is_valid_dev_device_enum(device_enum) && dstr_is_valid_dev_family_enum(family_enum)");
}

// The installation's device data and sample part list.
class INSTALLED_DATA : public ::testing::Test {
protected:
    // An unreadable path yields an empty string, which the parser rejects as listing no parts, so
    // the ASSERT on the error catches a missing file.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The data is read from the source tree, so these tests check the files as shipped.
    const std::string m_pgm_db = std::string(KHBENCH_SOURCE_DIR) + "/data/pgm_db/";
};

TEST_F(INSTALLED_DATA, CoversEveryFamilyGroupWithSharedDiesAndEngineeringSamples) {
    const auto db = dev_parse_device_data(read(m_pgm_db + "devices/device_data.txt"), "device_data.txt");
    ASSERT_EQ(db->error, "");
    std::set<uint32_t> families_with_parts;
    for (const auto& part : db->parts) {
        // The parse succeeded, so each part's device is expected to resolve; the set keeps each
        // family number once.
        families_with_parts.insert(db->device(part.device)->family);
    }
    // Family numbers that must each have at least one part; the order does not matter, since each
    // is looked up on its own.
    const uint32_t listed[] = {1,  2,  3,  4,  5,  10, 11, 12, 13, 20, 24, 25, 26, 27, 28, 30,
                               31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
                               47, 48, 49, 52, 56, 58, 62, 67, 68, 69, 70, 6,  7,  14, 17, 18,
                               16, 54, 57, 59, 60, 63, 64, 65, 66, 8,  9,  19, 61, 50, 15, 71};
    for (uint32_t family : listed) {
        EXPECT_TRUE(families_with_parts.count(family)) << "family " << family << " has no part";
    }
    std::set<std::pair<uint32_t, uint32_t>> dies;
    size_t devices_sharing = 0;
    for (const auto& device : db->devices) {
        // A die is identified by its POF identifier and first IDCODE; a failed insert means an
        // earlier device had the same pair. For example, two devices both with 0x41 and 0x02A156B5
        // give a count of 1.
        devices_sharing += dies.insert({device.pof_id, device.idcodes[0]}).second ? 0 : 1;
    }
    EXPECT_GE(devices_sharing, 1u);
    size_t engineering = 0;
    for (const auto& part : db->parts) {
        // Traits form a bitmask, and the engineering trait is the bit at position
        // DEV_TRAIT_ENGINEERING.
        engineering += (part.traits & (1u << DEV_TRAIT_ENGINEERING)) ? 1 : 0;
    }
    EXPECT_GE(engineering, 2u);
}

TEST_F(INSTALLED_DATA, PartListIdcodesAgreeWithTheDeviceData) {
    const auto db = dev_parse_device_data(read(m_pgm_db + "devices/device_data.txt"), "device_data.txt");
    std::stringstream list(read(m_pgm_db + "pgm_parts.txt"));
    std::string line;
    size_t checked = 0;
    while (std::getline(list, line)) {
        std::stringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        // Lines with fewer than 17 words, and lines starting with '/', are skipped; w[0] is never
        // empty here, so reading its first character is in range.
        if (w.size() < 17 || w[0][0] == '/') {
            continue;
        }
        const DEV_PART_RECORD* part = db->part(db->find_part(w[0]));
        // Part-list entries that the device data does not know are skipped rather than failed.
        if (!part) {
            continue;
        }
        // The 17th word must be the device's first IDCODE in upper-case hex with eight digits,
        // e.g. 0x02A156B5.
        EXPECT_EQ(w[16], stl_raw_sprintf("0x%08X", db->device(part->device)->idcodes[0])) << w[0];
        ++checked;
    }
    // Requiring more than 50 checked lines keeps the skips above from letting the test pass with
    // nothing compared.
    EXPECT_GT(checked, 50u);
}

} // namespace

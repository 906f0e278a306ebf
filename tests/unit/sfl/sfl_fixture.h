// Test installation for the SFL image checker: a private data folder with a
// small device data file, a part list written by each test, templates whose
// markers show every substitution rule, and a perl driver whose behaviour the
// test picks through SFL_TEST_DRIVER ("image", "output", "none", "fail").
// Settings point the checker at the private folders; mail goes to an outbox.
#pragma once

#include "cfg/site_settings.h"
#include "dev/dev.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Every image name the tests expect is built from a device's hex field and the first value after
// it, lower-cased, so VV5GXB7 (0x41, 0x02A156B5) gives sfl_enhanced_41_02a156b5.sof.
// KM06QC20F484C8 and XR06QC20F484I8 share one device, which gives the old-flow prefix rule two
// parts to choose between.
inline const char* k_test_device_data = R"(# test device data
family 61 VELMORV "Velmor V"
family 71 PELL10 "Pell 10"
family 1 BRISK "Brisk"
family 6 QUENDAII "Quenda II"
family 21 ORLA10 "Orla 10"
device VV5GXB7 VELMORV VV5GXB7 0x41 0x02A156B5
device VV5GTB7 VELMORV VV5GTB7 0x41 0x02A156B5
device VV5GXB9 VELMORV VV5GXB9 0x43 0x02A176B5
device VV5GXC1 VELMORV VV5GXC1 0x44 0x02A186B5
device VV5GXC3 VELMORV VV5GXC3 0x45 0x02A196B5,0x12A196B5
device P10M08 PELL10 P10M08 0x71 0x031050DD
device BR1C5 BRISK BR1C5 0x95 0x031501DD
device KM06QC20 QUENDAII KM06QC20 0x87 0x030706DD
device OR21X2 ORLA10 OR21X2 0x80 0x030015DD
part VV5GXB7N2F40C2ES VV5GXB7 F40 1517 2 C 1,2,4
part VV5GXB7N2F40C2 VV5GXB7 F40 1517 2 C 1,2
part VV5GXB7N2F35C2 VV5GXB7 F35 1152 2 C 2
part VV5GXB7N2F27C2 VV5GXB7 F27 672 2 C 2,5
part VV5GTB7N2F40C2 VV5GTB7 F40 1517 2 C 1,2
part VV5GXB9N2F40C2ES VV5GXB9 F40 1517 2 C 1,2,4
part VV5GXC1N2F40C2 VV5GXC1 F40 1517 2 C 2
part VV5GXC3N2F35C2 VV5GXC3 F35 1152 2 C 3
part VV5GXC3N2F40C2 VV5GXC3 F40 1517 2 C -
part P10M08N2U169C8 P10M08 U169 169 8 C 1,2
part BR1C5T144C7 BR1C5 T144 144 7 C 1,2
part KM06QC20F484C8 KM06QC20 F484 484 8 C 1,2
part XR06QC20F484I8 KM06QC20 F484 484 8 I 2
part OR21X2N2F27C3 OR21X2 F27 672 2 C 1,2
)";

// Markers sit between ampersands. The last line's marker has no closing ampersand, so it is a case
// apart from the closed ones.
inline const char* k_test_tcl_template =
    R"(project &SFL_AUTO_PROJECT_NAME& device &SFL_AUTO_DEVICE_NAME& family "&SFL_AUTO_FAMILY_NAME&"
width &SFL_AUTO_NCSO_WIDTH& quad &SFL_AUTO_QUAD& fake &SFL_AUTO_FAKE_FAMILY&
io "&SFL_AUTO_IO_VOLTAGE&" scheme "&SFL_AUTO_CONFIG_SCHEME&"
ini [&SFL_AUTO_INI_VAR&] adv [&SFL_AUTO_ENABLE_ADVANCED_DEV_INI&]
open only &SFL_AUTO_DEVICE_NAME
)";

inline const char* k_test_v_template = "module &SFL_AUTO_PROJECT_NAME&; // &SFL_AUTO_DEVICE_NAME&\n";

// The mode defaults to "image" when SFL_TEST_DRIVER is unset. "fail" exits 3 after the banner
// line. "image" writes NAME.sof beside the script, "output" writes it into an output/ subfolder,
// and "none" writes nothing but still exits 0. Tests look for the "driver ran for" line in
// standard output.
inline const char* k_test_driver_template = R"(use strict;
use warnings;
use Cwd qw(abs_path);
use File::Basename qw(dirname);
my $dir = dirname(abs_path($0));
my $name = "&SFL_AUTO_PROJECT_NAME&";
my $mode = $ENV{SFL_TEST_DRIVER} // "image";
print "driver ran for $name\n";
exit 3 if $mode eq "fail";
if ($mode eq "image") { open(my $f, '>', "$dir/$name.sof") or die; close $f; }
if ($mode eq "output") { mkdir "$dir/output"; open(my $f, '>', "$dir/output/$name.sof") or die; close $f; }
exit 0;
)";

class SFL_FIXTURE : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
        // A failed ASSERT here ends the test before any folder member is set.
        std::string pattern = (std::filesystem::temp_directory_path() / "khbench-sfl-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_data = m_root + "/data";
        m_common = m_root + "/common";
        m_net = m_root + "/net/";
        m_outbox = m_root + "/outbox";
        std::filesystem::create_directories(m_data + "/pgm_db/devices");
        std::filesystem::create_directories(m_common + "/helper_sofs");
        std::filesystem::create_directories(m_net);
        // An empty config file and a cleared environment keep the developer's own settings out of
        // the run. The reload comes after these changes and before the overrides, so the overrides
        // are applied on top of freshly read settings.
        setenv("KHBENCH_CONFIG", "/dev/null", 1);
        for (const char* name : {"KHBENCH_MAIL_COMMAND", "KHBENCH_DEVICE_DB_DIR",
                                 "KHBENCH_PART_NUMBER_PREFIX", "KHBENCH_MAIL_FROM", "SFL_TEST_DRIVER"}) {
            unsetenv(name);
        }
        site_settings_reload();
        site_setting_override("data_dir", m_data);
        site_setting_override("pgm_common_dir", m_common);
        site_setting_override("sfl_network_dir", m_net);
        site_setting_override("mail_outbox_dir", m_outbox);
        write(m_data + "/pgm_db/devices/device_data.txt", k_test_device_data);
        write(m_data + "/pgm_db/sfl.tcl", k_test_tcl_template);
        write(m_data + "/pgm_db/sfl.v", k_test_v_template);
        write(m_data + "/pgm_db/sfl_win.pl", k_test_driver_template);
        // Every test starts with an empty but existing part list; InternalErrors removes it to
        // reach the missing-file path.
        write_parts("");
        // This is called both here and in TearDown, so no test begins or ends with a device kept
        // by another.
        DMGR_UTILITY::destroy_device();
    }

    void TearDown() override {
        // Overrides are cleared by setting them to "", including the three that only some tests
        // set. The root is removed last, after nothing points into it.
        for (const char* key : {"data_dir", "pgm_common_dir", "sfl_network_dir", "mail_outbox_dir",
                                "mail_command", "part_number_prefix", "mail_to_sfl_owner"}) {
            site_setting_override(key, "");
        }
        unsetenv("SFL_TEST_DRIVER");
        DMGR_UTILITY::destroy_device();
        std::filesystem::remove_all(m_root);
    }

    static void write(const std::string& path, const std::string& text) {
        // Binary mode writes the text byte for byte, so tests can compare exact line ends and
        // control bytes.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    void write_parts(const std::string& text) { write(m_data + "/pgm_db/pgm_parts.txt", text); }
    // A part-list record with the given fields 1, 4, 6, 10, 16 and 17.
    static std::string record(const std::string& part, const std::string& family, int rank, int flags = 0,
                              int idcodes = 1, const std::string& idcode = "") {
        // For example, record("BR1C5T144C7", "BRISK", 1) gives "BR1C5T144C7 dev pkg BRISK 100 1 2
        // C 1.1V 0 8 4096 1000 JAM 0 1" and a line end. With an empty idcode the line stops at
        // field 16.
        std::string line = part + " dev pkg " + family + " 100 " + std::to_string(rank) + " 2 C 1.1V " +
                           std::to_string(flags) + " 8 4096 1000 JAM 0 " + std::to_string(idcodes);
        if (!idcode.empty()) {
            line += " " + idcode;
        }
        return line + "\n";
    }
    // Only the file's presence in helper_sofs matters to the checker; its content is filler.
    void add_helper_image(const std::string& name) { write(m_common + "/helper_sofs/" + name, "image"); }
    std::vector<std::string> outbox_files() const {
        std::vector<std::string> files;
        // The outbox is made only when a mail is written, so a missing folder counts as no mail.
        // The listing's order is not fixed, so tests index it only when it holds one file.
        if (std::filesystem::exists(m_outbox)) {
            for (const auto& entry : std::filesystem::directory_iterator(m_outbox)) {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }

    std::string m_root;   // private installation root
    std::string m_data;   // data folder (holds pgm_db/)
    std::string m_common; // programmer common folder
    std::string m_net;    // SFL network folder, with its trailing '/'
    std::string m_outbox; // mail outbox
};

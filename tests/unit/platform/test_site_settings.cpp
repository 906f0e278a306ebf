// Site settings: the order in which a key is looked up (program override,
// environment, the selected bench's section, the rest of the file, the built-in
// default), [bench NAME] sections, and the origin named for each value.
#include "cfg/install_layout.h"
#include "cfg/site_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace {

class SiteSettings : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/khsettings.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_file = m_folder + "/site.ini";
        std::ofstream(m_file) << "# a site with two benches\n"
                                 "power_host = power-ctl-1\n"
                                 "power_user = everybody\n"
                                 "[bench lab-3]\n"
                                 "power_host = power-ctl-3\n"
                                 "hub_cable = 301\n"
                                 "[bench   lab-4  ]\n"
                                 "power_user = tst4\n";
        const char* config = std::getenv("KHBENCH_CONFIG");
        m_saved_config = config ? config : "";
        ::setenv("KHBENCH_CONFIG", m_file.c_str(), 1);
        site_settings_reload();
        site_settings_select_bench("");
    }
    void TearDown() override {
        site_settings_select_bench("");
        ::unsetenv("KHBENCH_POWER_USER");
        site_setting_override("power_host", "");
        site_setting_override("power_password", "");
        ::setenv("KHBENCH_CONFIG", m_saved_config.c_str(), 1);
        site_settings_reload();
        std::filesystem::remove_all(m_folder);
    }

    std::string m_folder;       // private folder
    std::string m_file;         // the site file
    std::string m_saved_config; // the program's KHBENCH_CONFIG
};

TEST_F(SiteSettings, BenchSectionsWinOnlyWhileTheirBenchIsSelected) {
    EXPECT_EQ(site_bench_names(), (std::vector<std::string>{"lab-3", "lab-4"}));
    struct CASE {
        const char* bench;
        const char* key;
        const char* value;
        std::string origin;
    };
    const CASE cases[] = {
        {"", "power_host", "power-ctl-1", m_file + " line 2"},
        {"", "hub_cable", "KH-Hub", "the built-in default"},
        {"", "power_user", "everybody", m_file + " line 3"},
        {"lab-3", "power_host", "power-ctl-3", m_file + " line 5, [bench lab-3]"},
        {"lab-3", "hub_cable", "301", m_file + " line 6, [bench lab-3]"},
        {"lab-3", "power_user", "everybody", m_file + " line 3"},
        {"lab-4", "power_host", "power-ctl-1", m_file + " line 2"},
        {"lab-4", "power_user", "tst4", m_file + " line 8, [bench lab-4]"},
    };
    for (const CASE& c : cases) {
        ASSERT_TRUE(site_settings_select_bench(c.bench));
        EXPECT_EQ(site_settings_bench(), c.bench);
        EXPECT_EQ(site_setting(c.key), c.value) << c.bench << " " << c.key;
        EXPECT_EQ(site_setting_origin(c.key), c.origin) << c.bench << " " << c.key;
    }
    EXPECT_FALSE(site_settings_select_bench("lab-9"));
    EXPECT_EQ(site_settings_bench(), "");
    EXPECT_TRUE(site_settings_problems().empty());
    EXPECT_TRUE(site_settings_configure_a_bench());
}

TEST_F(SiteSettings, OverridesAndTheEnvironmentWinOverEveryBench) {
    ASSERT_TRUE(site_settings_select_bench("lab-4"));
    ::setenv("KHBENCH_POWER_USER", "from-env", 1);
    EXPECT_EQ(site_setting("power_user"), "from-env");
    EXPECT_EQ(site_setting_origin("power_user"), "the environment variable KHBENCH_POWER_USER");
    site_setting_override("power_host", "khlab-power", "the simulated lab");
    EXPECT_EQ(site_setting("power_host"), "khlab-power");
    EXPECT_EQ(site_setting_origin("power_host"), "the simulated lab");
    EXPECT_FALSE(site_setting_is_default("power_host"));
    EXPECT_TRUE(site_setting_is_default("dut_cable"));
}

// Secret values are masked wherever text may show them: as they are and as a script quotes
// them, every occurrence, the value in effect (here an override); other settings stay.
TEST_F(SiteSettings, SecretValuesAreMaskedInText) {
    site_setting_override("power_password", "pa$s\"w'd");
    site_setting_override("power_host", "power-ctl-9");
    struct CASE {
        const char* text;
        const char* masked;
    };
    const CASE cases[] = {
        {"login pa$s\"w'd failed", "login ******** failed"},
        {"$t->login(\"tst\", \"pa\\$s\\\"w'd\");", "$t->login(\"tst\", \"********\");"},
        {"i=p.sendline('pa$s\"w\\'d')", "i=p.sendline('********')"},
        {"pa$s\"w'dpa$s\"w'd on power-ctl-9", "**************** on power-ctl-9"},
        {"nothing secret", "nothing secret"},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(site_settings_mask_secrets(c.text), c.masked) << c.text;
    }
    site_setting_override("power_password", "");
    EXPECT_EQ(site_settings_mask_secrets("lab_bench_login_secret_0427"), "********")
        << "the built-in default";
}

// Whatever in the file or the environment a setting cannot be is a problem naming where it
// is and, for a misspelt key, the key meant; the rest of the file still reads.
TEST_F(SiteSettings, WrongSettingsAreProblemsNamingFileLineAndFix) {
    struct CASE {
        const char* text;     // the file
        const char* variable; // KHBENCH_<KEY>=value ("" none)
        std::string problem;  // the one problem expected ("" none)
    };
    const CASE cases[] = {
        {"jtag_server = unix:/x.sock\n", "", ""},
        {"[bench lab-3]\njtag_sever = unix:/x.sock\n", "",
         m_file + ":2: unknown setting 'jtag_sever' (did you mean 'jtag_server'?)"},
        {"flux_capacitor = 1\n", "",
         m_file + ":1: unknown setting 'flux_capacitor' ('khbench doctor' lists the settings)"},
        {"bench_error_limit = abc\n", "",
         m_file + ":1: bench_error_limit = abc: 'abc' is not a whole number (bench_error_limit takes a "
                  "whole number from 0 to 1000000)"},
        {"bench_error_limit = -1\n", "",
         m_file + ":1: bench_error_limit = -1: '-1' is not a whole number (bench_error_limit takes a "
                  "whole number from 0 to 1000000)"},
        {"# the busy wait\njtag_busy_poll_us = 20000\n", "",
         m_file + ":2: jtag_busy_poll_us = 20000: 20000 is out of range (jtag_busy_poll_us takes a whole "
                  "number from 0 to 10000)"},
        {"condone_poll_ms = 0\n", "",
         m_file + ":1: condone_poll_ms = 0: 0 is out of range (condone_poll_ms takes a whole number from 1 "
                  "to 60000)"},
        {"power_host\n", "", m_file + ":1: 'power_host' is not a setting: expected 'key = value'"},
        {"[bench lab-3\n", "", m_file + ":1: the section header '[bench lab-3' is not closed with ']'"},
        {"[bnech lab-3]\n", "",
         m_file + ":1: unknown section '[bnech lab-3]' (a bench's settings start with [bench NAME])"},
        {"", "KHBENCH_BENCH_ERROR_LIMIT=3x",
         "the environment variable KHBENCH_BENCH_ERROR_LIMIT: '3x' is not a whole number (bench_error_limit "
         "takes a whole number from 0 to 1000000)"},
        {"", "KHBENCH_XVC_IDLE_TIMEOUT_S=0",
         "the environment variable KHBENCH_XVC_IDLE_TIMEOUT_S: 0 is out of range (xvc_idle_timeout_s takes a "
         "whole number from 1 to 86400)"},
        {"", "KHBENCH_LIBEXEC=anything", ""}, // not a setting
    };
    for (const CASE& c : cases) {
        std::ofstream(m_file, std::ios::trunc) << c.text;
        const std::string variable = c.variable;
        const size_t equals = variable.find('=');
        if (equals != std::string::npos) {
            ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
        site_settings_reload();
        const std::vector<std::string> problems = site_settings_problems();
        if (equals != std::string::npos) {
            ::unsetenv(variable.substr(0, equals).c_str());
        }
        EXPECT_EQ(problems,
                  c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem})
            << c.text << c.variable;
    }
    // A file that cannot be read, or a folder, is a problem too, never "no settings".
    ::setenv("KHBENCH_CONFIG", (m_folder + "/nofile.ini").c_str(), 1);
    site_settings_reload();
    EXPECT_EQ(site_settings_problems(),
              std::vector<std::string>{"KHBENCH_CONFIG names " + m_folder +
                                       "/nofile.ini, which cannot be read (No such file or directory)"});
    ::setenv("KHBENCH_CONFIG", m_folder.c_str(), 1);
    site_settings_reload();
    EXPECT_EQ(site_settings_problems(), std::vector<std::string>{"KHBENCH_CONFIG names " + m_folder +
                                                                 ", which is a folder, not a settings file"});
}

// A site bench is configured by a JTAG server or a default bench anywhere, or by a bench
// section; only without any is the simulated lab the bench.
TEST_F(SiteSettings, ABenchIsConfiguredByAServerADefaultBenchOrASection) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"power_host = h\n", false},
        {"jtag_server = unix:/s\n", true},
        {"default_bench = lab-3\n", true},
        {"[bench lab-3]\npower_host = h\n", true},
    };
    for (const auto& [text, configured] : cases) {
        std::ofstream(m_file, std::ios::trunc) << text;
        site_settings_reload();
        EXPECT_EQ(site_settings_configure_a_bench(), configured) << text;
    }
    std::ofstream(m_file, std::ios::trunc) << "";
    ::setenv("KHBENCH_JTAG_SERVER", "unix:/s", 1);
    site_settings_reload();
    EXPECT_TRUE(site_settings_configure_a_bench());
    ::unsetenv("KHBENCH_JTAG_SERVER");
}

// A program of the build tree finds the build's data folder; the data folder is the default of data_dir.
TEST_F(SiteSettings, DataFolderDefaultsToTheInstallationsData) {
    EXPECT_FALSE(cfg_running_installed());
    EXPECT_EQ(cfg_install_folder(CFG_INSTALL_DATA), KHBENCH_DATA_DIR);
    EXPECT_EQ(site_setting("data_dir"), KHBENCH_DATA_DIR);
    EXPECT_EQ(site_setting("device_db_dir"), KHBENCH_DATA_DIR);
    EXPECT_EQ(cfg_install_folder(CFG_INSTALL_STAND_INS), std::string(KHBENCH_SOURCE_DIR) + "/lab");
}

} // namespace

// The commented sample a site starts from sets only keys the settings know, and its
// default bench is one of its benches.
TEST_F(SiteSettings, ShippedSampleUsesKnownKeysOnly) {
    const std::string sample = std::string(KHBENCH_SOURCE_DIR) + "/packaging/site.ini";
    ::setenv("KHBENCH_CONFIG", sample.c_str(), 1);
    site_settings_reload();
    EXPECT_EQ(site_bench_names(), (std::vector<std::string>{"lab-3", "lab-4"}));
    EXPECT_TRUE(site_settings_select_bench(site_setting("default_bench")));
    std::ifstream in(sample);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find(" = ");
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        bool known = false;
        for (const SITE_SETTING_INFO& info : site_setting_catalogue()) {
            known = known || info.key == key;
        }
        EXPECT_TRUE(known) << key;
    }
}

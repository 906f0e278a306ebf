// Starts the private lab once for the whole test program and points the library's
// settings, the stand-in power scripts' environment and PATH at it.
#include "manager_test.h"

#include "cfg/cfg.h"
#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

ENGINE_LAB g_lab;

class MANAGER_ENVIRONMENT : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string error = g_lab.start(KHSIM_EXE, KHJTAGSERVER_EXE);
        ASSERT_EQ(error, "");
        const std::string scripts = g_lab.folder() + "/scripts/";
        const std::string work = g_lab.folder() + "/work";
        ::mkdir(scripts.c_str(), 0700);
        ::mkdir(work.c_str(), 0700);
        // RBF and EKP files are written to the current folder.
        ASSERT_EQ(::chdir(work.c_str()), 0);
        site_setting_override("user_ini", g_lab.folder() + "/user.ini");
        cfg_reload_user_ini_file();
        site_setting_override("jtag_server", g_lab.jtag_server());
        site_setting_override("data_dir", KHBENCH_DATA_DIR);
        site_setting_override("power_host", "khlab-power");
        site_setting_override("power_user", "tstuser");
        site_setting_override("power_supply_address", g_lab.supply_address());
        site_setting_override("power_script_dir", scripts);
        site_setting_override("power_host_script_dir", scripts);
        site_setting_override("power_python", KHLAB_PYTHON3);
        site_setting_override("power_perl", KHLAB_PERL);
        const std::string lab = KHLAB_DIR;
        ::setenv("PERL5LIB", (lab + "/perl").c_str(), 1);
        ::setenv("PYTHONPATH", (lab + "/python").c_str(), 1);
        ::setenv("KHLAB_POWER_HOST", "khlab-power", 1);
        ::setenv("KHLAB_POWER_USER", "tstuser", 1);
        ::setenv("KHLAB_POWER_PASSWORD", "lab_bench_login_secret_0427", 1);
        ::setenv("KHLAB_SUPPLY_ADDRESS", g_lab.supply_address().c_str(), 1);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (std::string(KHBENCH_SUITE_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
                 1);
    }
    void TearDown() override {
        tpc_disconnect();
        site_setting_override("user_ini", "");
        g_lab.stop();
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new MANAGER_ENVIRONMENT);

} // namespace

ENGINE_LAB& manager_lab() {
    return g_lab;
}

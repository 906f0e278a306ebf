// Starts the private lab once for the whole test program and points the library's
// settings and the stand-in scripts' environment at it.
#include "engine_test.h"

#include <sys/stat.h>

namespace {

ENGINE_LAB g_lab;

class ENGINE_ENVIRONMENT : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string error = g_lab.start(KHSIM_EXE, KHJTAGSERVER_EXE);
        ASSERT_EQ(error, "");
        const std::string scripts = g_lab.folder() + "/scripts/";
        const std::string work = g_lab.folder() + "/work";
        ::mkdir(scripts.c_str(), 0700);
        ::mkdir(work.c_str(), 0700);
        ASSERT_EQ(::chdir(work.c_str()), 0);
        site_setting_override("jtag_server", g_lab.jtag_server());
        site_setting_override("data_dir", g_lab.data_dir());
        site_setting_override("power_host", "khlab-power");
        site_setting_override("power_user", "tstuser");
        site_setting_override("power_supply_address", g_lab.supply_address());
        site_setting_override("power_script_dir", scripts);
        site_setting_override("power_host_script_dir", scripts);
        site_setting_override("power_python", KHLAB_PYTHON3);
        site_setting_override("power_perl", KHLAB_PERL);
        const std::string lab = KHLAB_DIR;
        const std::string power = std::string(KHLAB_PYTHON3) + " " + lab + "/power/";
        site_setting_override("remote_update_power_off", power + "power_off.py");
        site_setting_override("remote_update_power_on", power + "power_on.py");
        site_setting_override("remote_update_powercycle", power + "powercycle.py");
        ::setenv("PERL5LIB", (lab + "/perl").c_str(), 1);
        ::setenv("PYTHONPATH", (lab + "/python").c_str(), 1);
        ::setenv("KHLAB_POWER_HOST", "khlab-power", 1);
        ::setenv("KHLAB_POWER_USER", "tstuser", 1);
        ::setenv("KHLAB_POWER_PASSWORD", lab_power_password(), 1);
        ::setenv("KHLAB_SUPPLY_ADDRESS", g_lab.supply_address().c_str(), 1);
    }
    void TearDown() override {
        tpc_disconnect();
        g_lab.stop();
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ENGINE_ENVIRONMENT);

} // namespace

ENGINE_LAB& engine_lab() {
    return g_lab;
}

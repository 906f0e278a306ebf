// Starts the private lab once for the whole test program (see engine_lab.h) and
// points the library at the build tree's data folder, a user ini file of its own
// and the suite's tools on PATH.
#include "manager_test.h"

#include "cfg/cfg.h"
#include "cfg/site_settings.h"
#include "tpc/tpc.h"

namespace {

ENGINE_LAB g_lab;

class MANAGER_ENVIRONMENT : public ::testing::Environment {
public:
    void SetUp() override {
        // RBF and EKP files are written to the current folder, the lab's work folder.
        ASSERT_EQ(g_lab.start(), "");
        site_setting_override("user_ini", g_lab.folder() + "/user.ini");
        cfg_reload_user_ini_file();
        site_setting_override("data_dir", KHBENCH_DATA_DIR);
        khlab::put_suite_tools_on_path();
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

// Starts the private lab once for the whole test program (see engine_lab.h) with a
// data folder of its own whose kestrel image is a text image.
#include "engine_test.h"

#include <filesystem>
#include <fstream>

namespace {

ENGINE_LAB g_lab;

class ENGINE_ENVIRONMENT : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(g_lab.start(), "");
        std::filesystem::create_directories(g_lab.data_dir() + "/pgm_db");
        std::ofstream(g_lab.data_dir() + "/pgm_db/kestrel_hub_simple_default_image.sof")
            << "KHSIM-IMAGE 1\nidcode 0x0310D6B5\ndesign kestrel_default\nend\n";
        site_setting_override("data_dir", g_lab.data_dir());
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

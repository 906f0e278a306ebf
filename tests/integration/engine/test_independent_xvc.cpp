// khjtagserver's XVC backend against an XVC server it was not written with: a small
// XVC 1.0 server in Python (xvc_bitbang_bridge.py, written from the protocol's
// description) that clocks each shift on khsim's remote_bitbang port. The engine's
// slot survey through it finds what the survey through khsim's own XVC port finds.
#include "engine_test.h"
#include "server_config.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// A bridge process and the XVC port it listens on.
struct BRIDGE {
    pid_t pid = -1;
    int port = 0;
};

BRIDGE start_bridge(const std::string& folder, const std::string& name, int rbb_port) {
    BRIDGE bridge;
    const std::string log = folder + "/" + name + ".log";
    bridge.pid =
        khlab::spawn({khlab::python3(),
                      std::string(KHBENCH_SOURCE_DIR) + "/tests/integration/engine/xvc_bitbang_bridge.py",
                      std::to_string(rbb_port)},
                     log, false);
    khlab::wait_for(
        [&] {
            std::ifstream in(log);
            return static_cast<bool>(in >> bridge.port);
        },
        bridge.pid);
    return bridge;
}

struct SURVEY {
    bool ok = false;
    bool is_dut[4] = {};
    DWORD id[4] = {};
};

SURVEY survey() {
    PGMD_KH_ENGINE engine;
    SURVEY result;
    if (!engine.set_tpc_hardware(false, ENGINE_LAB::k_hub_id) ||
        !engine.set_tpc_hardware(true, ENGINE_LAB::k_dut_id)) {
        return result;
    }
    bool* is_dut = result.is_dut;
    DWORD* id = result.id;
    result.ok = engine.read_dut_id(&is_dut, &id);
    return result;
}

class INDEPENDENT_XVC : public ENGINE_TEST {};

TEST_F(INDEPENDENT_XVC, SlotSurveyThroughAnXvcServerOfOthersMatchesKhsimsOwn) {
    const SURVEY own = survey();
    ASSERT_TRUE(own.ok) << ::testing::PrintToString(texts());

    const std::string folder = engine_lab().folder() + "/bridged";
    std::filesystem::create_directories(folder);
    const BRIDGE hub = start_bridge(folder, "hub", engine_lab().port("rbb_hub"));
    const BRIDGE dut = start_bridge(folder, "dut", engine_lab().port("rbb_dut"));
    ASSERT_GT(hub.port, 0) << khlab::last_log_line(folder + "/hub.log");
    ASSERT_GT(dut.port, 0) << khlab::last_log_line(folder + "/dut.log");
    khjtag::SERVER_CONFIG config;
    config.socket_path = folder + "/server.sock";
    for (const auto& [name, id, port] : {std::tuple{"KH-Hub", ENGINE_LAB::k_hub_id, hub.port},
                                         std::tuple{"KH-DUT", ENGINE_LAB::k_dut_id, dut.port}}) {
        khjtag::CABLE_CONFIG cable;
        cable.name = name;
        cable.id = id;
        cable.address = "127.0.0.1:" + std::to_string(port);
        config.cables.push_back(cable);
    }
    std::string error;
    ASSERT_TRUE(khjtag::write_server_config(folder + "/server.ini", config, error)) << error;
    pid_t server = -1;
    ASSERT_EQ(khlab::start_server(folder + "/server.ini", config.socket_path, folder + "/server.log", false,
                                  server),
              "");
    const std::string lab_server = site_setting("jtag_server");
    site_setting_override("jtag_server", "unix:" + config.socket_path);
    tpc_disconnect();

    const SURVEY bridged = survey();

    tpc_disconnect();
    site_setting_override("jtag_server", lab_server);
    khlab::end_process(server);
    // Each bridge reports the shifts it forwarded once the server's connection is gone.
    for (const char* name : {"hub", "dut"}) {
        const BRIDGE& bridge = std::string(name) == "hub" ? hub : dut;
        std::string last;
        khlab::wait_for(
            [&] {
                last = khlab::last_log_line(folder + "/" + name + ".log");
                return last.find(" shifts") != std::string::npos;
            },
            bridge.pid);
        EXPECT_GT(std::atoi(last.c_str()), 0) << name << ": " << last;
    }
    khlab::end_process(hub.pid);
    khlab::end_process(dut.pid);
    ASSERT_TRUE(bridged.ok) << ::testing::PrintToString(texts());
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(bridged.is_dut[slot], own.is_dut[slot]) << "slot " << slot;
        EXPECT_EQ(bridged.id[slot], own.id[slot]) << "slot " << slot;
    }
    EXPECT_EQ(own.id[0], 0x02A156B5u);
    EXPECT_EQ(own.id[3], 4u); // the flash card's code
}

} // namespace

// JTAG session against khjtagserver: cable selection and display names, start-up
// failures and the messages of JTAG client errors.
#include "engine_test.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using JTAG_SESSION = ENGINE_TEST;

// The DUT side is set to the hub's own id, so both sides share one cable and check_tpc_hardware
// reports false. An unknown id then fails and leaves the DUT side with "No Hardware", which makes
// the check pass again.
TEST_F(JTAG_SESSION, SelectsCablesByIdWithTheirDisplayNames) {
    EXPECT_EQ(m_engine->get_hardware_type(false), "KH-Hub [xvc-hub]");
    EXPECT_EQ(m_engine->get_hardware_type(true), "KH-DUT [xvc-dut]");
    EXPECT_TRUE(m_engine->check_tpc_hardware());
    ASSERT_TRUE(m_engine->set_tpc_hardware(true, ENGINE_LAB::k_hub_id));
    EXPECT_FALSE(m_engine->check_tpc_hardware()) << "one cable for both sides";
    EXPECT_FALSE(m_engine->set_tpc_hardware(true, DWORD{999}));
    EXPECT_EQ(m_engine->get_hardware_type(true), "No Hardware");
    EXPECT_TRUE(m_engine->check_tpc_hardware());
    EXPECT_TRUE(texts().empty());
}

TEST_F(JTAG_SESSION, SelectsCablesByName) {
    ASSERT_TRUE(m_engine->set_tpc_hardware(false, std::string("KH-Hub")));
    EXPECT_EQ(m_engine->get_hardware_type(false), "KH-Hub [xvc-hub]");
    // Two cables carry the name "KH-DUT": the previous selection stays.
    EXPECT_FALSE(m_engine->set_tpc_hardware(true, std::string("KH-DUT")));
    // The hub side rejects the ambiguous name too. Each side posts its own text, in the order of
    // the calls, and keeps its earlier cable.
    EXPECT_FALSE(m_engine->set_tpc_hardware(false, std::string("KH-DUT")));
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "More than one DUT programming cable found in available hardware list",
                           "More than one HUB programming cable found in available hardware list"}));
    EXPECT_EQ(m_engine->get_hardware_type(true), "KH-DUT [xvc-dut]");
    EXPECT_EQ(m_engine->get_hardware_type(false), "KH-Hub [xvc-hub]");
    // An unknown name fails without posting, so the texts stay at the two ambiguity messages.
    EXPECT_FALSE(m_engine->set_tpc_hardware(true, std::string("no such cable")));
    EXPECT_EQ(texts().size(), 2u) << "an unknown name posts nothing";
}

TEST_F(JTAG_SESSION, MissingServerFailsTheStartUpAtOnce) {
    // Disconnecting first makes the next start-up connect to the overridden address. The lab's
    // address is restored before any expectation is checked, so later tests reach the real server.
    tpc_disconnect();
    site_setting_override("jtag_server", "unix:" + engine_lab().folder() + "/no-server.sock");
    // Cleared so the code read afterwards comes from this start-up alone; 1 is the code expected
    // for an unreachable server.
    m_probe->hardware_error() = 0;
    const bool started = m_probe->startup(false, false);
    m_probe->display_error(false);
    tpc_disconnect();
    site_setting_override("jtag_server", engine_lab().jtag_server());
    EXPECT_FALSE(started);
    EXPECT_EQ(m_probe->hardware_error(), 1u);
    // The catalogue's text, then the client's account of what failed, then the start-up's own.
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Can't find JTAG Server",
                           "Kestrel Hub Test -- JTAG client error 81 (no JTAG server at the configured "
                           "address): cannot reach the JTAG server at unix:" +
                               engine_lab().folder() +
                               "/no-server.sock (jtag_server, from the program): no such socket",
                           "Fail to request Kestrel tpc hardware on KH-Hub [xvc-hub] "}));
}

// A second process holds the kestrel device under its own application name.
TEST_F(JTAG_SESSION, DeviceHeldByAnotherApplicationIsNamed) {
    // The child writes 'y' to the pipe only if every step succeeded, from finding the hub cable
    // through tpc_lock. It then sits in pause() holding the device until the parent kills it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TPC_HARDWARE hw{};
        TPC_OPEN* device = nullptr;
        char result = 'x';
        if (tpc_find_hardware(ENGINE_LAB::k_hub_id, &hw, 5000) == TPC_OK &&
            tpc_lock_chain(hw.chain, 5000) == 0 &&
            tpc_open_entire_device_chain(hw.chain, &device, 1, "Other Bench App") == 0 &&
            tpc_unlock_chain(hw.chain) == 0 && tpc_lock(device, 1000, 1) == 0) {
            result = 'y';
        }
        (void)!write(ready[1], &result, 1);
        pause();
        _exit(0);
    }
    char result = 0;
    // Blocks until the child has tried, so the start-up below runs only while the device is
    // already held.
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(result, 'y');
    m_probe->hardware_error() = 0;
    const bool started = m_probe->startup(false, false);
    m_probe->display_error(false);
    // The holder is killed and reaped before the expectations, so its lock is gone even when one
    // of them fails; 2 is the code expected for a held device.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(started);
    EXPECT_EQ(m_probe->hardware_error(), 2u);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Application Other Bench App is using the target device",
                                                 "Fail to lock Kestrel tpc hardware on KH-Hub [xvc-hub] "}));
    EXPECT_FALSE(m_probe->kestrel_locked());
    // The holder is gone: the device is free again.
    m_probe->hardware_error() = 0;
    // With the holder dead, start-up locks the device, and release must unlock it.
    EXPECT_TRUE(m_probe->startup(false, false)) << ::testing::PrintToString(texts());
    EXPECT_TRUE(m_probe->kestrel_locked());
    m_probe->release();
    EXPECT_FALSE(m_probe->kestrel_locked());
}

TEST_F(JTAG_SESSION, TapResetAndChainScanOfTheHubCable) {
    DWORD count = 0;
    TPC_ERROR error = 0;
    // scan returns an array that the caller owns, so it is held in unique_ptr<[]>; count and error
    // are filled in. The hub cable's chain holds exactly one device.
    std::unique_ptr<TPC_DEVICE[]> devices(m_probe->scan(false, &count, error));
    ASSERT_EQ(count, 1u) << "error " << error;
    EXPECT_EQ(devices[0].idcode, 0x0310D6B5u);
    m_probe->hardware_error() = 0;
    // The TAP reset needs an open session, so it runs after a successful start-up and before
    // release.
    ASSERT_TRUE(m_probe->startup(false, false));
    EXPECT_TRUE(m_probe->reset_tap(false));
    m_probe->release();
}

} // namespace

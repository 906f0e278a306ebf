// The bench lease of khjtagserver through the JTAG client library: one holder at a
// time, named to whoever finds the bench busy; a holder that dies frees the bench
// for the next waiter at once; the holder's own connections and the programs it
// starts work inside the lease while everybody else waits.
#include "jtag_lab.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using CLOCK = std::chrono::steady_clock;

class BenchLeaseTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(k_tpc_lease_environment); }
    void TearDown() override { ::unsetenv(k_tpc_lease_environment); }

    // A child that holds the lease for `command` until it is killed.
    int spawn_holder(const char* command, pid_t& pid) {
        return m_lab.spawn(
            [command](int out) {
                TPC_LEASE* lease = nullptr;
                send_report(out, tpc_acquire_lease(command, 0, &lease) == TPC_OK ? 'L' : 'F');
                pause();
            },
            &pid);
    }

    JTAG_LAB m_lab; // fresh server and cables for every test
};

std::string holder_pattern(pid_t pid, const std::string& command) {
    return "[^@ ]+@[^ ]+ \\(pid " + std::to_string(pid) + ", " + command +
           ", since [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\)";
}

TEST_F(BenchLeaseTest, TheHolderIsNamedAndAWaiterGetsTheBenchAsSoonAsTheHolderDies) {
    pid_t holder = 0;
    const int report = spawn_holder("khbench run", holder);
    ASSERT_EQ(read_report(report), 'L');

    TPC_LEASE* lease = nullptr;
    EXPECT_EQ(tpc_acquire_lease("khbench slots", 0, &lease), TPC_BENCH_LEASED);
    EXPECT_EQ(lease, nullptr);
    EXPECT_TRUE(std::regex_match(tpc_get_error_info(), std::regex(holder_pattern(holder, "khbench run"))))
        << tpc_get_error_info();
    TPC_LEASE_STATUS status{};
    ASSERT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
    EXPECT_EQ(status.held, 1u);
    EXPECT_EQ(status.waiting, 0u);
    EXPECT_TRUE(std::regex_match(status.holder, std::regex(holder_pattern(holder, "khbench run"))))
        << status.holder;
    // A wait that runs out names the holder too.
    EXPECT_EQ(tpc_acquire_lease("khbench slots", 200, &lease), TPC_BENCH_LEASED);
    EXPECT_TRUE(std::regex_match(tpc_get_error_info(), std::regex(holder_pattern(holder, "khbench run"))));

    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_lab.kill_child(holder); // SIGKILL: nothing of the holder says goodbye
    });
    const auto start = CLOCK::now();
    ASSERT_EQ(tpc_acquire_lease("khbench slots", 20000, &lease), TPC_OK);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(CLOCK::now() - start).count(), 3000);
    killer.join();
    ASSERT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
    EXPECT_TRUE(std::regex_match(status.holder, std::regex(holder_pattern(getpid(), "khbench slots"))))
        << status.holder;
    EXPECT_EQ(tpc_release_lease(lease), TPC_OK);
    ASSERT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
    EXPECT_EQ(status.held, 0u);
    EXPECT_STREQ(status.holder, "");
    close(report);
}

TEST_F(BenchLeaseTest, OthersWaitWhileTheHolderAndItsChildrenUseTheCables) {
    TPC_LEASE* lease = nullptr;
    ASSERT_EQ(tpc_acquire_lease("khbench run", 0, &lease), TPC_OK);
    ASSERT_NE(std::getenv(k_tpc_lease_environment), nullptr);
    // The holder's own connection works as before.
    ASSERT_EQ(tpc_lock_chain(k_hub_id, 1000), TPC_OK);
    ASSERT_EQ(tpc_scan_device_chain(k_hub_id), TPC_OK);
    ASSERT_EQ(tpc_unlock_chain(k_hub_id), TPC_OK);

    // A program the holder starts (the token in its environment) works inside the lease, and
    // asking for the lease itself joins it instead of waiting behind its parent.
    const int inside = m_lab.spawn([](int out) {
        TPC_LEASE* joined = nullptr;
        const bool joins = tpc_acquire_lease("orvant_pgm", 0, &joined) == TPC_OK;
        TPC_OPEN* device = nullptr;
        const bool opened =
            tpc_lock_chain(k_dut_id, 1000) == TPC_OK &&
            tpc_open_entire_device_chain(k_dut_id, &device, TPC_CHAIN_TYPE_JTAG, "Programmer") == TPC_OK &&
            tpc_lock(device, 1000, TPC_PACK_LSB_FIRST) == TPC_OK &&
            tpc_access_ir(device, 10, nullptr, nullptr, 0) == TPC_OK;
        tpc_close_device(device);
        tpc_unlock_chain(k_dut_id);
        send_report(out, joins && opened ? 'J' : 'F');
    });
    EXPECT_EQ(read_report(inside), 'J');

    // Anybody else is kept out: chain scans and opens are refused, lock requests wait for the
    // lease and, past their time-out, name its holder.
    const int outside = m_lab.spawn([](int out) {
        ::unsetenv(k_tpc_lease_environment);
        TPC_OPEN* device = nullptr;
        const std::regex holder(holder_pattern(getppid(), "khbench run"));
        const bool refused = tpc_scan_device_chain(k_dut_id) == TPC_BENCH_LEASED &&
                             std::regex_match(tpc_get_error_info(), holder) &&
                             tpc_open_entire_device_chain(k_dut_id, &device, TPC_CHAIN_TYPE_JTAG, "Other") ==
                                 TPC_BENCH_LEASED &&
                             tpc_lock_chain(k_dut_id, 0) == TPC_BENCH_LEASED &&
                             tpc_lock_chain(k_dut_id, 200) == TPC_BENCH_LEASED &&
                             std::regex_match(tpc_get_error_info(), holder);
        send_report(out, refused ? 'R' : 'F');
        // This one waits until the lease ends.
        send_report(out, tpc_lock_chain(k_dut_id, 20000) == TPC_OK ? 'L' : 'F');
    });
    EXPECT_EQ(read_report(outside), 'R');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tpc_release_lease(lease), TPC_OK);
    EXPECT_EQ(std::getenv(k_tpc_lease_environment), nullptr);
    EXPECT_EQ(read_report(outside), 'L');
    close(inside);
    close(outside);
}

TEST_F(BenchLeaseTest, LeaseRequestsAreServedFirstComeFirstServed) {
    pid_t holder = 0;
    const int report = spawn_holder("first", holder);
    ASSERT_EQ(read_report(report), 'L');
    int order[2];
    ASSERT_EQ(pipe(order), 0);
    const auto waiter = [&](char name) {
        return m_lab.spawn([name, &order](int out) {
            send_report(out, 'W');
            TPC_LEASE* lease = nullptr;
            if (tpc_acquire_lease("waiter", 20000, &lease) == TPC_OK) {
                send_report(order[1], name);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                tpc_release_lease(lease);
            }
        });
    };
    const int b = waiter('B');
    ASSERT_EQ(read_report(b), 'W');
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // B's request is queued
    const int c = waiter('C');
    ASSERT_EQ(read_report(c), 'W');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TPC_LEASE_STATUS status{};
    ASSERT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
    EXPECT_EQ(status.waiting, 2u);
    close(order[1]);
    m_lab.kill_child(holder);
    EXPECT_EQ(read_report(order[0]), 'B');
    EXPECT_EQ(read_report(order[0]), 'C');
    close(order[0]);
    close(b);
    close(c);
    close(report);
}

} // namespace

// The bench lease of khjtagserver through the JTAG client library: one holder at a
// time, named to whoever finds the bench busy as the server knows it (not as it says
// it is); a holder that dies frees the bench for the next waiter at once; the holder's
// own connections and the programs it starts work inside the lease while everybody
// else waits, recordings included; a lock or recording taken while the bench was free
// is waited for and named; the server keeps a log of the leases.
#include "jtag_lab.h"

#include <gtest/gtest.h>

#include <pwd.h>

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

// "USER@HOST": this process's user and machine as the server names them.
std::string own_user_at_host() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const passwd* entry = getpwuid(geteuid());
    return std::string(entry ? entry->pw_name : std::to_string(geteuid())) + "@" + host;
}

// A child outside any lease that takes, while the bench is free, the device lock of
// `chain` (`record`: starts a recording of it instead) and reports 'H'; it lets go
// when told ('R') and reports 'G', then tries again, reporting the results of a device
// lock request without wait, a scan with its old handle, a chain lock request and a
// recording, one byte each (a child that recorded has no handle: it reports 90 for those).
struct OUTSIDER {
    int report = -1; // the child's reports
    int order = -1;  // orders to the child
    pid_t pid = 0;   // the child
};
OUTSIDER spawn_outsider(JTAG_LAB& lab, uint32_t chain, bool record, const std::string& folder) {
    int orders[2];
    if (pipe(orders) != 0) {
        return {};
    }
    pid_t pid = 0;
    const int report = lab.spawn(
        [=](int out) {
            ::unsetenv(k_tpc_lease_environment);
            close(orders[1]);
            TPC_OPEN* device = nullptr;
            bool held = false;
            if (record) {
                held = tpc_start_jtag_recording(chain, folder.c_str(), "outsider", nullptr) == TPC_OK;
            } else {
                held =
                    tpc_lock_chain(chain, 1000) == TPC_OK &&
                    tpc_open_entire_device_chain(chain, &device, TPC_CHAIN_TYPE_JTAG, "Outsider") == TPC_OK &&
                    tpc_unlock_chain(chain) == TPC_OK &&
                    tpc_lock(device, 1000, TPC_PACK_LSB_FIRST) == TPC_OK &&
                    tpc_access_ir(device, 10, nullptr, nullptr, 0) == TPC_OK;
            }
            send_report(out, held ? 'H' : 'F');
            read_report(orders[0]);
            if (record) {
                tpc_stop_jtag_recording(chain);
            } else {
                tpc_unlock(device);
            }
            send_report(out, 'G');
            read_report(orders[0]);
            const auto code = [out](TPC_ERROR result) { send_report(out, static_cast<char>(result)); };
            code(device ? tpc_lock(device, 0, TPC_PACK_LSB_FIRST) : TPC_BENCH_LEASED);
            code(device ? tpc_access_ir(device, 10, nullptr, nullptr, 0) : TPC_BENCH_LEASED);
            code(tpc_lock_chain(chain, 0));
            code(tpc_start_jtag_recording(chain, folder.c_str(), "outsider", nullptr));
            tpc_close_device(device);
        },
        &pid);
    close(orders[0]);
    return OUTSIDER{report, orders[1], pid};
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

TEST_F(BenchLeaseTest, ALockOrRecordingFromBeforeTheLeaseIsWaitedForNamedAndThenKeptOut) {
    const std::string folder = m_lab.folder() + "/rec";
    std::filesystem::create_directories(folder);
    struct CASE {
        const char* name;
        bool record;       // the outsider records the cable instead of locking it
        const char* holds; // how the lease request names it
    };
    const CASE cases[] = {
        {"device lock", false, "Outsider, holding the device lock of KH-Hub"},
        {"recording", true, "[^,]+, recording KH-Hub"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const OUTSIDER outsider = spawn_outsider(m_lab, k_hub_id, c.record, folder);
        ASSERT_EQ(read_report(outsider.report), 'H');
        TPC_LEASE* lease = nullptr;
        ASSERT_EQ(tpc_acquire_lease("khbench run", 0, &lease), TPC_BENCH_LEASED);
        const std::string named = tpc_get_error_info();
        EXPECT_TRUE(
            std::regex_match(named, std::regex(own_user_at_host() + " \\(pid " +
                                               std::to_string(outsider.pid) + ", " + c.holds + "\\)")))
            << named;
        // Waiting for it: the outsider's lock still works until it lets go, then the lease comes at once.
        TPC_ERROR waited = TPC_ABORTED;
        std::thread taking([&] { waited = tpc_acquire_lease("khbench run", 20000, &lease); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TPC_LEASE_STATUS status{};
        EXPECT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
        EXPECT_EQ(status.held, 0u);
        EXPECT_EQ(status.waiting, 1u);
        send_report(outsider.order, 'R');
        EXPECT_EQ(read_report(outsider.report), 'G');
        taking.join();
        ASSERT_EQ(waited, TPC_OK) << tpc_get_error_info();
        // Now the outsider gets nothing on the cable, and its recording does not block the holder's.
        send_report(outsider.order, 'T');
        for (const char* what : {"device lock", "scan", "chain lock", "recording"}) {
            EXPECT_EQ(read_report(outsider.report), char(TPC_BENCH_LEASED)) << what;
        }
        char state[8] = {};
        EXPECT_EQ(tpc_start_jtag_recording(k_hub_id, folder.c_str(), "holder", state), TPC_OK)
            << tpc_get_error_info();
        EXPECT_EQ(tpc_stop_jtag_recording(k_hub_id), TPC_OK);
        EXPECT_EQ(tpc_release_lease(lease), TPC_OK);
        close(outsider.report);
        close(outsider.order);
    }
}

TEST_F(BenchLeaseTest, TheServerNamesTheHolderFromWhatItKnowsAndTheLabelAsGiven) {
    // A lease request that claims another user, host and process is described as what connected.
    RAW_CLIENT liar(m_lab.socket_path());
    TPC_WIRE_HEADER header{};
    uint32_t error = 99;
    ASSERT_TRUE(liar.send_all(hello_frame(1)) && liar.receive(header, error) && error == TPC_OK);
    TPC_WIRE_WRITER request;
    request.put_u32(0);
    request.put_text("root");
    request.put_text("elsewhere");
    request.put_text("khbench run");
    request.put_u32(1);
    request.put_text("job 42");
    ASSERT_TRUE(liar.send_all(request.frame(TPC_WIRE_LEASE_ACQUIRE, 2)) && liar.receive(header, error));
    ASSERT_EQ(error, TPC_OK);
    TPC_LEASE_STATUS status{};
    ASSERT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
    EXPECT_TRUE(std::regex_match(status.holder,
                                 std::regex(own_user_at_host() + " \\(pid " + std::to_string(getpid()) +
                                            ", khbench run, label \"job 42\", since [0-9:]{8}\\)")))
        << status.holder;
}

TEST_F(BenchLeaseTest, TheLeaseLogSaysWhoHeldTheBenchFromWhenToWhenAndHowItEnded) {
    uint32_t count = 0;
    ASSERT_EQ(tpc_get_lease_log(nullptr, &count, 2000), TPC_OK);
    EXPECT_EQ(count, 0u);
    const std::time_t before = std::time(nullptr);
    pid_t holder = 0;
    const int report = spawn_holder("khbench slots", holder);
    ASSERT_EQ(read_report(report), 'L');
    m_lab.kill_child(holder);
    TPC_LEASE* lease = nullptr;
    ASSERT_EQ(tpc_acquire_lease_with_label("khbench xvc", "127.0.0.1:40000", 5000, &lease), TPC_OK);
    ASSERT_EQ(tpc_release_lease(lease), TPC_OK);
    ASSERT_EQ(tpc_acquire_lease("khbench run", 0, &lease), TPC_OK);

    TPC_LEASE_LOG_ENTRY entries[3]{};
    count = 2;
    EXPECT_EQ(tpc_get_lease_log(entries, &count, 2000), TPC_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(tpc_get_lease_log(entries, &count, 2000), TPC_OK);
    ASSERT_EQ(count, 3u);
    const std::string me = own_user_at_host();
    struct EXPECTED {
        std::string holder;
        const char* command;
        const char* label;
        uint32_t ended;
    };
    const EXPECTED expected[] = {
        {me + " (pid " + std::to_string(holder) + ")", "khbench slots", "", TPC_LEASE_CLOSED},
        {me + " (pid " + std::to_string(getpid()) + ")", "khbench xvc", "127.0.0.1:40000",
         TPC_LEASE_RELEASED},
        {me + " (pid " + std::to_string(getpid()) + ")", "khbench run", "", TPC_LEASE_HELD},
    };
    int64_t last = before;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].holder, expected[i].holder);
        EXPECT_STREQ(entries[i].command, expected[i].command);
        EXPECT_STREQ(entries[i].label, expected[i].label);
        EXPECT_EQ(entries[i].ended, expected[i].ended);
        EXPECT_GE(entries[i].start, last);
        if (expected[i].ended == TPC_LEASE_HELD) {
            EXPECT_EQ(entries[i].end, 0);
        } else {
            EXPECT_GE(entries[i].end, entries[i].start);
            last = entries[i].end;
        }
        EXPECT_LE(entries[i].start, std::time(nullptr));
    }
    EXPECT_EQ(tpc_release_lease(lease), TPC_OK);
    close(report);
}

} // namespace

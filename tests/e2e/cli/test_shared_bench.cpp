// One bench, many users, end to end through khbench on a kept simulated lab: two
// runs of the example regression started together both pass (one waits for the
// other); --wait 0 refuses a busy bench at once with exit status 6 naming the
// holder; a waiting command gets the bench as soon as the holder is killed;
// 'khbench bench status' shows the holder and the waiters, and with --log the leases;
// a program that locked a cable while the bench was free is named and waited for.
#include "bench_cli.h"
#include "text_lines.h"

#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <regex>

using namespace bench_cli;

namespace {

// "USER@HOST (pid N, COMMAND, since HH:MM:SS)" for a holder `pid` ("[0-9]+": any).
std::string holder(const std::string& pid, const std::string& command = "khbench run") {
    return "[^@ \n]+@[^ \n]+ \\(pid " + pid + ", " + command + ", since [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\)";
}

using SharedBench = BenchCli;

TEST_F(SharedBench, TwoRunsOfTheExampleRegressionStartedTogetherBothPass) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    const std::string list = k_source + "/examples/regression.txt";
    PROCESS_RESULT runs[2];
    std::thread first([&] { runs[0] = run({"run", list, "--work-dir", "a", "--junit", "a.xml"}); });
    std::thread second([&] { runs[1] = run({"run", list, "--work-dir", "b", "--junit", "b.xml"}); });
    first.join();
    second.join();
    int waited = 0;
    for (const PROCESS_RESULT& r : runs) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> results = result_lines(r.out);
        EXPECT_EQ(results.size(), 11u) << r.out;
        for (const std::string& line : results) {
            EXPECT_EQ(line.substr(line.size() - 7), " - Pass") << line;
        }
        EXPECT_TRUE(std::regex_search(
            r.out,
            std::regex("\n" + summary_pattern("11 passed, 0 failed, 0 bench errors, 0 skipped") + "$")))
            << r.out;
        waited += std::regex_search(
            r.err, std::regex("^khbench: run record in [^\n]+\n" + regex_escape(k_kept_lab) +
                              "khbench: waiting for the bench, held by " + holder("[0-9]+") + "\n"));
    }
    EXPECT_EQ(waited, 1) << runs[0].err << runs[1].err;
}

TEST_F(SharedBench, ABusyBenchIsRefusedAtOnceOrWaitedForUntilItsHolderIsKilled) {
    // The holder's test never ends on its own: its DUT never raises CONDONE and the polls are a
    // minute apart.
    ASSERT_EQ(run({"lab", "start", "--sim", k_source + "/examples/faulty_bench.khs"}).status, 0);
    const std::string list = write("one.txt", k_active_test);
    ::setenv("KHBENCH_CONDONE_POLL_MS", "60000", 1);
    const pid_t held = start({"run", list, "--work-dir", "h"}, "holder");
    ::unsetenv("KHBENCH_CONDONE_POLL_MS");
    const std::string by_holder = holder(std::to_string(held));
    ASSERT_TRUE(wait_until([&] {
        return run({"bench", "status"}).out.find("bench held by") == 0;
    })) << output("holder", ".err");
    EXPECT_TRUE(
        std::regex_match(run({"bench", "status"}).out, std::regex("bench held by " + by_holder + "\n")));

    PROCESS_RESULT r = run({"run", list, "--wait", "0", "--work-dir", "w", "--junit", "busy.xml"});
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("khbench: run record in " + m_root + "/work/w/runs/[^\n]+\n" +
                                           regex_escape(k_kept_lab) + "khbench: the bench is busy, held by " +
                                           by_holder + "\n")))
        << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("\nDid not pass:\n  NOT RUN      1 test\nRun folder: [^\n]+\n" +
                          summary_pattern("0 passed, 0 failed, 0 bench errors, 0 skipped, 1 not run"))))
        << r.out;
    const std::string xml = read_text(m_root + "/work/busy.xml");
    EXPECT_NE(xml.find("skipped=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run\"/>"), std::string::npos) << xml;
    r = run({"slots", "--wait", "1"});
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(regex_escape(k_kept_lab) + "khbench: waiting for the bench, held by " + by_holder +
                          "\nkhbench: the bench is still busy after 1 s, held by " + by_holder + "\n")))
        << r.err;

    PROCESS_RESULT waiter;
    std::thread waiting([&] { waiter = run({"slots"}); });
    ASSERT_TRUE(wait_until([&] {
        return run({"bench", "status"}).out.find("\n1 waiting\n") != std::string::npos;
    }));
    ::kill(held, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    waiting.join();
    EXPECT_EQ(finish(held), 128 + SIGKILL);
    EXPECT_EQ(waiter.status, 0) << waiter.err;
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(20));
    EXPECT_TRUE(std::regex_match(
        waiter.err,
        std::regex(regex_escape(k_kept_lab) + "khbench: waiting for the bench, held by " + by_holder + "\n")))
        << waiter.err;
    EXPECT_NE(waiter.out.find("slot 0: "), std::string::npos) << waiter.out;
    EXPECT_EQ(run({"bench", "status"}).out, "bench free\n");
    // The log: the killed holder's lease closed with its connection, the waiter's released.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    const std::string who = "[^@ \n]+@[^ \n]+ \\(pid ";
    r = run({"bench", "status", "--log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("bench free\nSTART +END +ENDED +HOLDER, COMMAND\n" + stamp + "  " + stamp +
                          "  closed    " + who + std::to_string(held) + "\\), khbench run\n" + stamp + "  " +
                          stamp + "  released  " + who + "[0-9]+\\), khbench slots\n")))
        << r.out;
}

TEST_F(SharedBench, AProgramThatLockedACableWhileTheBenchWasFreeIsNamedAndWaitedFor) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    // This process plays another program of the site: it takes the hub cable's device lock
    // while nobody holds the bench, and keeps it.
    site_setting_override("jtag_server", "unix:" + kept_lab("socket"));
    TPC_OPEN* device = nullptr;
    ASSERT_EQ(tpc_lock_chain(101, 1000), TPC_OK) << tpc_get_error_info();
    ASSERT_EQ(tpc_open_entire_device_chain(101, &device, TPC_CHAIN_TYPE_JTAG, "Scope Tool"), TPC_OK);
    ASSERT_EQ(tpc_unlock_chain(101), TPC_OK);
    ASSERT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_OK);
    const std::string by_tool = "[^@ \n]+@[^ \n]+ \\(pid " + std::to_string(getpid()) +
                                ", Scope Tool, holding the device lock of KH-Hub\\)";
    PROCESS_RESULT r = run({"slots", "--wait", "0"});
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(regex_escape(k_kept_lab) +
                                                   "khbench: the bench is busy, held by " + by_tool + "\n")))
        << r.err;
    // A command that waits gets the bench once the tool lets go, and the tool is kept out then.
    PROCESS_RESULT waiter;
    std::thread waiting([&] { waiter = run({"slots", "--wait", "60"}); });
    EXPECT_TRUE(wait_until([&] {
        return run({"bench", "status"}).out.find("\n1 waiting\n") != std::string::npos;
    }));
    EXPECT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK)
        << "its lock is the tool's until it lets go";
    EXPECT_EQ(tpc_unlock(device), TPC_OK);
    waiting.join();
    EXPECT_EQ(waiter.status, 0) << waiter.err;
    EXPECT_TRUE(std::regex_match(
        waiter.err,
        std::regex(regex_escape(k_kept_lab) + "khbench: waiting for the bench, held by " + by_tool + "\n")))
        << waiter.err;
    EXPECT_NE(waiter.out.find("slot 0: "), std::string::npos) << waiter.out;
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
    tpc_disconnect();
    site_setting_override("jtag_server", "");
}

TEST_F(SharedBench, BenchStatusNeedsABenchToAsk) {
    const PROCESS_RESULT r = run({"bench", "status"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err,
              "khbench: no bench to look at: the site settings configure no bench and no simulated lab "
              "is running ('khbench lab start')\n");
    EXPECT_TRUE(lab_folders().empty());
}

} // namespace

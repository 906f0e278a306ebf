// One bench, many users, end to end through khbench on a kept simulated lab: two
// runs of the example regression started together both pass (one waits for the
// other); --wait 0 refuses a busy bench at once with exit status 6 naming the
// holder; a waiting command gets the bench as soon as the holder is killed; and
// 'khbench bench status' shows the holder and the waiters.
#include "bench_cli.h"
#include "text_lines.h"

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

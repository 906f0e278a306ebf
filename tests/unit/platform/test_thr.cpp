// The thread library's guarantees for tools and interrupts: a command past its time
// limit is stopped with everything it started, and a signal removes the registered
// files, runs the hooks and ends the program with exit status 2.
#include "cfg/site_settings.h"
#include "thr/thr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class ThrTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/khthr.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        thr_take_timeouts();
    }
    void TearDown() override {
        site_setting_override("tool_timeout_s", "");
        fs::remove_all(m_folder);
    }
    std::string m_folder; // private folder of the test
};

bool process_gone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t end = text.rfind(')');
        if (text.empty() || (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ThrTest, ACommandPastItsLimitIsStoppedWithItsWholeProcessGroup) {
    site_setting_override("tool_timeout_s", "1");
    const std::string pids = m_folder + "/pids";
    // The shell starts a child that would outlive it, then waits for it.
    const std::string command = "sleep 300 & echo $! > " + thr_shell_quote(pids) + "; wait";
    const auto start = std::chrono::steady_clock::now();
    const int status = thr_run(command);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_TRUE(thr_last_run_timed_out());
    EXPECT_LT(took, std::chrono::seconds(10));
    const std::vector<THR_TIMEOUT> timeouts = thr_take_timeouts();
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].command, command);
    EXPECT_EQ(timeouts[0].seconds, 1u);
    EXPECT_TRUE(thr_take_timeouts().empty());
    std::ifstream in(pids);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    EXPECT_TRUE(process_gone(sleeper)) << "the command's child survived its time limit";

    // Commands within their limit keep their exit status; no limit at 0.
    EXPECT_EQ(thr_run("exit 3"), 3);
    EXPECT_FALSE(thr_last_run_timed_out());
    site_setting_override("tool_timeout_s", "0");
    EXPECT_EQ(thr_run("sleep 1.2; exit 4"), 4);
    EXPECT_TRUE(thr_take_timeouts().empty());
}

TEST_F(ThrTest, CommandsReadNothingFromTheCallersInput) {
    EXPECT_EQ(thr_run("test -z \"$(cat)\""), 0);
}

// The hook of the interrupt test: leaves a mark that it ran.
const char* g_mark = nullptr;
void leave_mark() {
    const int fd = ::open(g_mark, O_WRONLY | O_CREAT, 0600);
    ::close(fd);
}

TEST_F(ThrTest, ASignalRemovesTheRegisteredFilesRunsTheHooksAndExitsTwo) {
    const std::string secret = m_folder + "/secret.pl";
    const std::string released = m_folder + "/released.txt";
    const std::string mark = m_folder + "/hook-ran";
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        std::ofstream(secret) << "password\n";
        std::ofstream(released) << "kept\n";
        fs::remove(mark);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_mark = mark.c_str();
            thr_install_interrupt_handler();
            thr_add_interrupt_hook(leave_mark);
            const THR_REMOVE_ON_INTERRUPT registered(secret);
            { const THR_REMOVE_ON_INTERRUPT unregistered(released); }
            // A running command is stopped too: the signal arrives while the child waits for it.
            std::thread([signal_number] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::kill(::getpid(), signal_number);
            }).detach();
            thr_run("sleep 300");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << signal_number;
        EXPECT_EQ(WEXITSTATUS(status), 2) << signal_number;
        EXPECT_FALSE(fs::exists(secret)) << signal_number;
        EXPECT_TRUE(fs::exists(released)) << signal_number;
        EXPECT_TRUE(fs::exists(mark)) << signal_number;
    }
}

} // namespace

// The thread library's guarantees for tools and interrupts: a command past its time
// limit is stopped with everything it started, what a tool prints reaches the output
// sink line by line with secrets masked, a signal removes the registered files,
// runs the hooks and ends the program with exit status 2, and the file guardian
// removes them when nothing but SIGKILL ended the program and its workers.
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
#include <utility>
#include <vector>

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

// What the sink got, one entry per event: "start TOOL", "out|err TOOL: TEXT", "end TOOL STATUS".
class SINK_RECORD {
public:
    SINK_RECORD() {
        thr_set_output_sink([this](const THR_TOOL_OUTPUT& output) {
            switch (output.event) {
            case THR_TOOL_EVENT::STARTED:
                m_events.push_back("start " + output.tool);
                break;
            case THR_TOOL_EVENT::LINE:
                m_events.push_back(std::string(output.error_stream ? "err " : "out ") + output.tool + ": " +
                                   output.text);
                break;
            case THR_TOOL_EVENT::ENDED:
                m_events.push_back("end " + output.tool + " " + std::to_string(output.status));
                break;
            }
        });
    }
    ~SINK_RECORD() { thr_set_output_sink(nullptr); }
    SINK_RECORD(const SINK_RECORD&) = delete;
    SINK_RECORD& operator=(const SINK_RECORD&) = delete;
    std::vector<std::string> take() { return std::move(m_events); }

private:
    std::vector<std::string> m_events; // in the order they came
};

TEST_F(ThrTest, WhatAToolPrintsReachesTheSinkLineByLineWithSecretsMasked) {
    site_setting_override("power_password", "s3cret$pw");
    const std::string script = m_folder + "/tool.sh";
    std::ofstream(script) << "echo 'Info: starting'\n"
                             "printf 'Error: login s3cret$pw refused\\n' >&2\n"
                             "printf 'ta\\tb\\033[1mc\\r\\n'\n"
                             "printf 'no end of line'\n"
                             "exit 3\n";
    SINK_RECORD sink;
    EXPECT_EQ(thr_run("sh " + thr_shell_quote(script)), 3);
    // Each stream keeps its order; the two pipes are read as they come, so only the start and
    // the end are placed around both.
    const std::vector<std::string> events = sink.take();
    ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
    EXPECT_EQ(events.front(), "start sh tool.sh");
    EXPECT_EQ(events.back(), "end sh tool.sh 3");
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const std::string& event : events) {
        (event.rfind("err ", 0) == 0 ? err : out).push_back(event);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"start sh tool.sh", "out sh tool.sh: Info: starting",
                                             "out sh tool.sh: ta\tb[1mc", "out sh tool.sh: no end of line",
                                             "end sh tool.sh 3"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err sh tool.sh: Error: login ******** refused"}));
    site_setting_override("power_password", "");

    // A long line comes in pieces; a command that prints nothing has a start and an end only.
    EXPECT_EQ(thr_run("head -c 40000 /dev/zero | tr '\\0' x"), 0);
    const std::vector<std::string> pieces = sink.take();
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[1].size(), std::string("out head: ").size() + 16384);
    EXPECT_EQ(pieces[3].size(), std::string("out head: ").size() + 40000 - 2 * 16384);
    EXPECT_EQ(thr_run("true"), 0);
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"start true", "end true 0"}));
}

// A child the command leaves behind keeps the pipes open: thr_run returns with the command all
// the same, with what was printed until then.
TEST_F(ThrTest, AChildLeftBehindDoesNotHoldTheCommandUp) {
    const std::string pid_file = m_folder + "/child";
    SINK_RECORD sink;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thr_run("sleep 60 & echo $! > " + thr_shell_quote(pid_file) + "; echo early"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"start sleep", "out sleep: early", "end sleep 0"}));
    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    ::kill(child, SIGKILL);
}

TEST_F(ThrTest, ToolNamesAreTheProgramAndAnInterpretersScript) {
    const std::pair<const char*, const char*> cases[] = {
        {"orvant_pgm --cable='KH-Hub [xvc-hub]' '/w/prog_flash.cdf'", "orvant_pgm"},
        {"'/usr/bin/perl' '/tmp/lab/scripts/powercntl.pl'", "perl powercntl.pl"},
        {"python3 /srv/power_on.py --slot 1", "python3 power_on.py"},
        {"cp 'a' 'b'", "cp"},
        {"perl", "perl"},
    };
    for (const auto& [command, name] : cases) {
        EXPECT_EQ(thr_tool_name(command), name) << command;
    }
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

// A program killed with SIGKILL runs no handler: its file guardian, in a session of its own,
// removes the files still registered once the program and the worker it forked are both gone,
// holding the descriptor it was given until then. A file whose owner gave it up (removed it,
// and then another file of that name appeared) and a file never registered stay.
TEST_F(ThrTest, TheFileGuardianRemovesTheRegisteredFilesOfAKilledProgram) {
    const std::string secret = m_folder + "/powercntl.pl";
    const std::string worker_secret = m_folder + "/powercntl_on.py";
    const std::string given_up = m_folder + "/debug.txt";
    const std::string other = m_folder + "/report.xml";
    const std::string worker_ready = m_folder + "/worker-ready";
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(held[0]);
        ::setpgid(0, 0);
        thr_install_interrupt_handler();
        if (!thr_start_file_guardian({held[1]})) {
            _exit(3);
        }
        ::close(held[1]); // only the guardian holds it now
        const THR_REMOVE_ON_INTERRUPT registered(secret);
        std::ofstream(secret) << "login(\"tstuser\", \"secret\");\n";
        {
            const THR_REMOVE_ON_INTERRUPT registered_once(given_up);
            std::ofstream(given_up) << "old capture\n";
            fs::remove(given_up);
        }
        std::ofstream(given_up) << "a later file of that name\n";
        std::ofstream(other) << "never registered\n";
        if (fork() == 0) { // a worker: it registers with the same guardian
            const THR_REMOVE_ON_INTERRUPT in_worker(worker_secret);
            std::ofstream(worker_secret) << "p.sendline('secret')\n";
            std::ofstream(worker_ready) << "ready\n";
            for (;;) {
                ::pause();
            }
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(held[1]);
    for (int waited = 0; !fs::exists(worker_ready) && waited < 20000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(worker_ready));
    EXPECT_TRUE(fs::exists(secret));
    ::kill(-program, SIGKILL); // the program and its worker, as a CI time-out ends a job
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The guardian holds the given descriptor until it has removed the files: its end is the
    // guardian's end.
    char byte = 0;
    EXPECT_EQ(::read(held[0], &byte, 1), 0);
    ::close(held[0]);
    EXPECT_FALSE(fs::exists(secret));
    EXPECT_FALSE(fs::exists(worker_secret));
    EXPECT_TRUE(fs::exists(given_up));
    EXPECT_TRUE(fs::exists(other));
}

} // namespace

// Fixture of khbench's end-to-end bench tests: every test runs khbench as a user
// would on a machine without a site configuration, in a private home (no site
// file, its own runtime, temporary and work folders), so that each command starts
// its own simulated lab and any run folder left behind can be seen.
#pragma once

#include "run_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_cli {

namespace fs = std::filesystem;

inline const std::string k_exe = KHBENCH_EXE;
inline const std::string k_source = KHBENCH_SOURCE_DIR;
inline const std::string k_active_test =
    "CMD as1 @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz\n";
// The line a bench command on the simulated bench starts standard error with: a private lab,
// or the one 'khbench lab start' keeps.
inline const std::string k_private_lab =
    "khbench: simulated bench (no site bench is configured): a private simulated lab\n";
inline const std::string k_kept_lab =
    "khbench: simulated bench (no site bench is configured): the lab kept by 'khbench lab start'\n";
// `text` as a regular expression that matches it literally.
inline std::string regex_escape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}
// A run's summary line as a regular expression: `counts` ("1 passed, 0 failed, 0 bench errors,
// 0 skipped[, ...]"), its time and, on the simulated bench, the mark that says so.
inline std::string summary_pattern(const std::string& counts, bool simulated = true) {
    return counts + " in [0-9]+\\.[0-9] s" + (simulated ? " \\(simulated bench\\)" : "") + "\n";
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How often `what` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// In a child process: becomes khbench with these arguments.
[[noreturn]] inline void exec_khbench(const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(k_exe.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(k_exe.c_str(), argv.data());
    _exit(127);
}

// A private home for every test: no site file, its own runtime and temporary
// folders (so run folders left behind can be seen) and its own work folder.
class BenchCli : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/khcli.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        for (const char* folder : {"/tmp", "/run", "/work"}) {
            fs::create_directories(m_root + folder);
        }
        fs::permissions(m_root + "/run", fs::perms::owner_all);
        std::ofstream(m_root + "/site.ini") << "# no JTAG server: khbench starts the simulated lab\n";
        ::setenv("KHBENCH_CONFIG", (m_root + "/site.ini").c_str(), 1);
        ::setenv("KHBENCH_USER_INI", (m_root + "/user.ini").c_str(), 1);
        ::setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        ::unsetenv("KHBENCH_JTAG_SERVER");
        ::unsetenv("KHBENCH_LIBEXEC");
        ASSERT_EQ(::chdir((m_root + "/work").c_str()), 0);
    }
    void TearDown() override {
        run({"lab", "stop"});
        // A command ended by a signal leaves its private lab to the clean-up process it
        // started, which removes the folder once the lab's processes have ended.
        EXPECT_TRUE(wait_until([this] { return lab_folders().empty(); }, 15))
            << "a run folder was left behind";
        ASSERT_EQ(::chdir("/"), 0);
        fs::remove_all(m_root);
    }

    PROCESS_RESULT run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), k_exe);
        return run_process(args, input);
    }
    // Starts khbench in the background, standard output and error into NAME.out and
    // NAME.err of the work folder; `own_group` puts it in a process group of its own
    // (as a shell puts a job), so that the group can be signalled as a terminal does.
    pid_t start(const std::vector<std::string>& args, const std::string& name, bool own_group = false) {
        const std::string out = m_root + "/work/" + name + ".out";
        const std::string err = m_root + "/work/" + name + ".err";
        const pid_t pid = fork();
        if (pid == 0) {
            if (own_group) {
                setpgid(0, 0);
            }
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            exec_khbench(args);
        }
        return pid;
    }
    // What a python script printed about a file of the work folder (a report read back).
    std::string python_on(const char* script, const std::string& name) const {
        const PROCESS_RESULT parsed =
            run_process({KHBENCH_TEST_PYTHON3, "-c", script, m_root + "/work/" + name});
        EXPECT_EQ(parsed.status, 0) << parsed.err;
        return parsed.out;
    }
    // Waits for a process of start(): its exit status, or 128 + the signal that ended it.
    static int finish(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string output(const std::string& name, const char* stream = ".out") const {
        return read_text(m_root + "/work/" + name + stream);
    }
    // Polls `ready` every 2 ms for up to `seconds`.
    static bool wait_until(const std::function<bool()>& ready, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // A value of the kept lab's state file ("folder", "port.control", ...).
    std::string kept_lab(const std::string& key) const {
        std::istringstream lines(read_text(m_root + "/run/khbench/lab.state"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key + "=", 0) == 0) {
                return line.substr(key.size() + 1);
            }
        }
        return "";
    }
    std::vector<std::string> lab_folders() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_root + "/tmp")) {
            found.push_back(entry.path().string());
        }
        return found;
    }
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = m_root + "/work/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string m_root; // private folder of the test
};

} // namespace bench_cli

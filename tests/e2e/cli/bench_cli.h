// Fixture of khbench's end-to-end bench tests: every test runs khbench as a user
// would on a machine without a site configuration, in a private home (no site
// file, its own runtime, temporary and work folders), so that each command starts
// its own simulated lab and any run folder left behind can be seen.
#pragma once

#include "run_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench_cli {

namespace fs = std::filesystem;

inline const std::string k_exe = KHBENCH_EXE;
inline const std::string k_source = KHBENCH_SOURCE_DIR;
inline const std::string k_active_test = "CMD as1 @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz\n";

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
        EXPECT_TRUE(lab_folders().empty()) << "a run folder was left behind";
        ASSERT_EQ(::chdir("/"), 0);
        fs::remove_all(m_root);
    }

    PROCESS_RESULT run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), k_exe);
        return run_process(args, input);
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

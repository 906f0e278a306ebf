// The installed tool and the configure step, end to end: 'cmake --install' of this
// build into a temporary prefix, which is then moved, and the installed khbench run
// from another folder (its doctor, the installed example regression) with the build
// and source folders hidden where the machine allows it; and configuring the sources with one dependency
// hidden, which stops with the Debian package to install.
#include "run_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string k_build = KHBENCH_BINARY_DIR;
const std::string k_source = KHBENCH_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// argv run with the build and source folders covered by empty folders (a private mount
// namespace, as root or through a user namespace), as if they had been deleted; argv
// itself where this machine allows no mount namespace.
std::vector<std::string> without_build_and_source(const std::vector<std::string>& argv) {
    const std::vector<std::string> unshare = {"/usr/bin/unshare",
                                              ::geteuid() == 0 ? "-m" : "-rm",
                                              "/bin/sh",
                                              "-c",
                                              "mount -t tmpfs none \"$1\" && mount -t tmpfs none \"$2\" && "
                                              "shift 2 && exec \"$@\"",
                                              "sh",
                                              k_build,
                                              k_source};
    static const bool possible = [&] {
        std::vector<std::string> probe = unshare;
        probe.push_back("/bin/true");
        return run_process(probe).status == 0;
    }();
    if (!possible) {
        return argv;
    }
    std::vector<std::string> wrapped = unshare;
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/khinstall.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::string m_root; // private folder of the test
};

TEST_F(InstallTest, InstalledToolRunsFromAnyFolderWithoutTheBuildTree) {
    const PROCESS_RESULT installed =
        run_process({KHBENCH_CMAKE, "--install", k_build, "--prefix", m_root + "/first"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    // A prefix moved as a whole still works: nothing in it names where it was installed.
    const fs::path prefix = m_root + "/moved";
    fs::rename(m_root + "/first", prefix);
    for (const char* file :
         {"bin/khbench", "bin/khsim", "bin/khjtagserver", "libexec/khbench/orvant_sh",
          "libexec/khbench/orvant_cpf", "libexec/khbench/orvant_pgm",
          "share/khbench/data/pgm_db/kestrel_hub_simple_default_image.sof",
          "share/khbench/data/pgm_db/devices/device_data.txt", "share/khbench/lab/perl/Net/Telnet.pm",
          "share/khbench/lab/python/pexpect.py", "share/khbench/lab/power/power_on.py",
          "share/khbench/scenarios/default.khs", "share/doc/khbench/examples/regression.txt",
          "share/doc/khbench/examples/site.ini", "share/doc/khbench/examples/khjtagserver.ini",
          "share/man/man1/khbench.1", "lib/systemd/system/khjtagserver.service"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    // No installed text names the build or the source folder.
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string text = read_text(entry.path());
        if (text.rfind("\x7f"
                       "ELF",
                       0) == 0) {
            continue;
        }
        EXPECT_EQ(text.find(k_build), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(k_source), std::string::npos) << entry.path();
    }
    const std::string unit = read_text(prefix / "lib/systemd/system/khjtagserver.service");
    EXPECT_NE(unit.find("\nExecStart=" + m_root +
                        "/first/bin/khjtagserver --config /etc/khbench/khjtagserver.ini\n"),
              std::string::npos)
        << unit;

    // From another folder, with a PATH that holds nothing of this build.
    fs::create_directories(m_root + "/elsewhere");
    ASSERT_EQ(::chdir((m_root + "/elsewhere").c_str()), 0);
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    const std::string khbench = (prefix / "bin/khbench").string();
    const PROCESS_RESULT doctor = run_process(without_build_and_source({khbench, "doctor"}));
    const PROCESS_RESULT regression = run_process(without_build_and_source(
        {khbench, "run", (prefix / "share/doc/khbench/examples/regression.txt").string(), "--work-dir",
         "work"}));
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_EQ(::chdir("/"), 0);

    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    const std::string p = prefix.string();
    for (const std::string& line :
         {"\u2713 simulated lab: " + p + "/bin/khsim and " + p + "/bin/khjtagserver, stand-ins in " + p +
              "/share/khbench/lab\n",
          "\u2713 data folder " + p + "/share/khbench/data (data_dir, from the built-in default)\n",
          "\u2713 device data " + p + "/share/khbench/data/pgm_db/devices/device_data.txt\n",
          "\u2713 design suite tools: " + p + "/libexec/khbench/orvant_sh " + p +
              "/libexec/khbench/orvant_cpf " + p + "/libexec/khbench/orvant_pgm\n"}) {
        EXPECT_NE(doctor.out.find(line), std::string::npos) << line << doctor.out;
    }
    EXPECT_EQ(doctor.out.find(k_build), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find(k_source), std::string::npos) << doctor.out;

    EXPECT_EQ(regression.status, 0) << regression.out << regression.err;
    EXPECT_TRUE(std::regex_search(
        regression.out,
        std::regex("\n11 passed, 0 failed, 0 bench errors, 0 skipped in [0-9.]+ s \\(simulated bench\\)\n$")))
        << regression.out;
}

// A dependency that is not there stops configuration at once with the Debian package
// that brings it. One build folder serves every case, so the compiler is looked at once.
TEST_F(InstallTest, ConfigureWithoutADependencyNamesItsPackage) {
    const std::string folder = m_root + "/build";
    struct CASE {
        std::vector<std::string> hide;
        const char* text;
    };
    const CASE cases[] = {
        {{"-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON"},
         "CLI11 not found: install the Debian package libcli11-dev\n"},
        {{"-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
         "GoogleTest not found: install the Debian package libgtest-dev\n"},
        {{"-DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"},
         "Google Benchmark not found: install the Debian package libbenchmark-dev\n"},
        {{"-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=OFF",
          "-DCMAKE_IGNORE_PATH=/usr/bin;/bin;/usr/local/bin;/usr/sbin;/sbin;/usr/local/sbin"},
         "perl not found: install the Debian package perl\n"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {KHBENCH_CMAKE,
                                         "-S",
                                         k_source,
                                         "-B",
                                         folder,
                                         "-G",
                                         "Ninja",
                                         std::string("-DCMAKE_MAKE_PROGRAM=") + KHBENCH_NINJA,
                                         std::string("-DCMAKE_CXX_COMPILER=") + KHBENCH_CXX};
        args.insert(args.end(), c.hide.begin(), c.hide.end());
        const PROCESS_RESULT r = run_process(args);
        EXPECT_NE(r.status, 0) << c.text;
        EXPECT_NE(r.err.find(std::string("  ") + c.text), std::string::npos) << r.err;
    }
}

} // namespace

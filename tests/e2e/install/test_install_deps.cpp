// tools/install-deps against a stand-in package system: dpkg-query, apt-get, sudo and id
// are scripts first on PATH that answer from the environment and write what they were
// asked into a log, so the script's choices (what is missing, whether to install, through
// sudo or not) are seen without touching the machine's packages.
#include "run_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder under /tmp whose bin holds bash scripts named dpkg-query, apt-get,
// sudo and id. install_deps puts that bin first on PATH, so tools/install-deps finds these scripts
// before the system's tools. The calls they record end up in the folder's log file.
class InstallDeps : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/khdeps.XXXXXX";
        // mkdtemp fills in the XXXXXX of the writable array in place, so the array holds the real
        // folder name once it returns non-null.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root + "/bin");
        // Installed unless named in FAKE_MISSING.
        script("dpkg-query", "for p in $FAKE_MISSING; do [ \"$p\" = \"${!#}\" ] && exit 1; done\n"
                             "printf installed\n");
        // apt-get only records its arguments and succeeds, so nothing is installed.
        script("apt-get", "echo \"apt-get $*\" >> \"$FAKE_LOG\"\n");
        // sudo logs its own line and then runs the command it was given. One install through sudo
        // therefore leaves two lines: the sudo line and the apt-get line it started.
        script("sudo", "echo \"sudo $*\" >> \"$FAKE_LOG\"\nexec \"$@\"\n");
        // Only `id -u` prints anything. FAKE_UID decides whether the script sees itself as root
        // (0) or as an ordinary user.
        script("id", "[ \"$1\" = -u ] && echo \"$FAKE_UID\"\n");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void script(const std::string& name, const std::string& body) {
        const std::string path = m_root + "/bin/" + name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        ::chmod(path.c_str(), 0755);
    }

    // Runs tools/install-deps with ARGS as the user `uid`, with `missing` not installed.
    PROCESS_RESULT install_deps(const std::vector<std::string>& args, const std::string& missing, int uid) {
        // env sets the fakes' variables for the child process only. FAKE_MISSING is a
        // space-separated list that dpkg-query matches word by word against its last argument.
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "PATH=" + m_root + "/bin:/usr/bin:/bin",
                                         "FAKE_MISSING=" + missing,
                                         "FAKE_UID=" + std::to_string(uid),
                                         "FAKE_LOG=" + m_root + "/log",
                                         std::string(KHBENCH_SOURCE_DIR) + "/tools/install-deps"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }

    // The log file is created only by a fake's first call. When nothing was called the file does
    // not exist and the read yields an empty string.
    std::string log() const {
        std::ifstream in(m_root + "/log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_root; // private folder of the test
};

TEST_F(InstallDeps, InstallsOnlyWhatIsMissingThroughSudoWhenNotRoot) {
    const std::string install = "apt-get install -y -qq --no-install-recommends ";
    struct CASE {
        const char* name;
        std::vector<std::string> args;
        std::string missing;
        int uid;
        int status;
        std::string out;
        std::string log; // the package system's calls
    };
    // In "user" every apt-get line appears twice, once from sudo and once from apt-get itself. In
    // "root, one group" both openocd and libcli11-dev are missing but only openocd is installed,
    // so the peers group is expected to need openocd and not libcli11-dev. It runs as uid 0, so no
    // sudo line appears.
    const CASE cases[] = {
        {"all present",
         {},
         "",
         1000,
         0,
         "install-deps: the 10 Debian packages of build lab are installed\n",
         ""},
        {"check only",
         {"--check"},
         "libcli11-dev",
         1000,
         1,
         "install-deps: missing: libcli11-dev (install with: tools/install-deps build lab)\n",
         ""},
        {"user",
         {},
         "libcli11-dev git",
         1000,
         0,
         "install-deps: installing libcli11-dev git\n",
         "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq\napt-get update -qq\n"
         "sudo env DEBIAN_FRONTEND=noninteractive " +
             install + "libcli11-dev git\n" + install + "libcli11-dev git\n"},
        {"root, one group",
         {"peers"},
         "openocd libcli11-dev",
         0,
         0,
         "install-deps: installing openocd\n",
         "apt-get update -qq\n" + install + "openocd\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log keeps each case's expected calls apart from the previous case's calls.
        fs::remove(m_root + "/log");
        const PROCESS_RESULT r = install_deps(c.args, c.missing, c.uid);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(InstallDeps, UnknownGroupOrOptionIsRefused) {
    const PROCESS_RESULT group = install_deps({"tests"}, "", 0);
    EXPECT_EQ(group.status, 4);
    EXPECT_EQ(group.err, "install-deps: unknown group 'tests' (groups: build fuzz lab package peers)\n");
    const PROCESS_RESULT option = install_deps({"--yes"}, "", 0);
    EXPECT_EQ(option.status, 4);
    EXPECT_EQ(option.err, "install-deps: unknown option --yes\n");
    // Both refusals must happen before any package tool is called, so nothing was logged.
    EXPECT_EQ(log(), "");
}

} // namespace

// Every test program runs in a private home. Before anything else of the program
// starts, HOME, the XDG folders, the site settings file and the user ini file are
// pointed into a fresh temporary folder, and the KHBENCH_* settings inherited from
// the user's environment are dropped (KHBENCH_UPDATE_GOLDEN, which asks the golden
// tests to rewrite their files, is kept). No test then reads or writes the user's real
// settings, and every child process a test starts (khbench, the suite's tools, the
// lab's stand-ins) inherits the same private environment. Fixtures that need other
// values set their own on top. The folder is removed when the program ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

class HERMETIC_HOME {
public:
    HERMETIC_HOME() : m_owner(::getpid()) {
        drop_inherited_settings();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/khtest-home.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_home = pattern;
        const std::string run = m_home + "/run";
        ::mkdir(run.c_str(), 0700);
        std::ofstream(m_home + "/site.ini") << "# private settings of a test program: none\n";
        const std::pair<const char*, std::string> variables[] = {
            {"HOME", m_home},
            {"XDG_CONFIG_HOME", m_home + "/.config"},
            {"XDG_STATE_HOME", m_home + "/.local/state"},
            {"XDG_DATA_HOME", m_home + "/.local/share"},
            {"XDG_CACHE_HOME", m_home + "/.cache"},
            {"XDG_RUNTIME_DIR", run},
            {"KHBENCH_CONFIG", m_home + "/site.ini"},
            {"KHBENCH_USER_INI", m_home + "/user.ini"},
        };
        for (const auto& [name, value] : variables) {
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~HERMETIC_HOME() {
        // A forked child that ends through exit() must not take the parent's home with it.
        if (!m_home.empty() && ::getpid() == m_owner) {
            std::error_code ignored;
            std::filesystem::remove_all(m_home, ignored);
        }
    }
    HERMETIC_HOME(const HERMETIC_HOME&) = delete;
    HERMETIC_HOME& operator=(const HERMETIC_HOME&) = delete;

private:
    static void drop_inherited_settings() {
        std::vector<std::string> names;
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, "KHBENCH_", 8) == 0 &&
                std::strncmp(*entry, "KHBENCH_UPDATE_GOLDEN=", 22) != 0) {
                const char* equals = std::strchr(*entry, '=');
                names.emplace_back(*entry,
                                   equals ? static_cast<size_t>(equals - *entry) : std::strlen(*entry));
            }
        }
        for (const std::string& name : names) {
            ::unsetenv(name.c_str());
        }
    }

    pid_t m_owner;      // process that made the home
    std::string m_home; // the private home ("" when it could not be made)
};

// Constructed before the other static objects of the program, so that no setting is read before.
__attribute__((init_priority(101))) const HERMETIC_HOME g_hermetic_home;

} // namespace

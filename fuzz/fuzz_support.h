// Shared by the fuzz targets: private folders and files for code that reads
// its input by path, a hermetic site (settings that point only into a private
// folder), silencing of standard output and, around noisy calls, of standard
// error, and the report of an internal error before aborting.
//
// Set KHBENCH_FUZZ_VERBOSE=1 when replaying a crash input to keep standard
// error open around those calls.
#pragma once

#include "cfg/site_settings.h"
#include "msg/msg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Folders made by fuzz_temp_folder.
inline std::vector<std::string>& fuzz_temp_folders() {
    static auto* folders = new std::vector<std::string>;
    return *folders;
}

// A new folder below /tmp for this process, removed when the process exits
// normally.
inline std::string fuzz_temp_folder(const char* name) {
    std::string pattern = std::string("/tmp/khbench_fuzz_") + name + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    if (fuzz_temp_folders().empty()) {
        std::atexit([] {
            std::error_code ec;
            for (const std::string& folder : fuzz_temp_folders()) {
                std::filesystem::remove_all(folder, ec);
            }
        });
    }
    fuzz_temp_folders().push_back(pattern);
    return pattern;
}

inline void fuzz_write_file(const std::string& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

inline void fuzz_silence_stdout() {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

// Settings of a site that lives entirely in `root`: no site file, no user ini
// or outbox in the home folder, posted messages off standard error.
inline void fuzz_private_site(const std::string& root) {
    setenv("KHBENCH_CONFIG", "/dev/null", 1);
    site_settings_reload();
    site_setting_override("user_ini", root + "/user.ini");
    site_setting_override("mail_outbox_dir", root + "/outbox");
    site_setting_override("pgm_common_dir", root + "/common");
    msg_set_stderr_output(false);
}

// Sends standard error to /dev/null while it lives (unless KHBENCH_FUZZ_VERBOSE is set).
class FUZZ_QUIET_STDERR {
public:
    FUZZ_QUIET_STDERR() {
        if (std::getenv("KHBENCH_FUZZ_VERBOSE") != nullptr) {
            return;
        }
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~FUZZ_QUIET_STDERR() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        }
    }
    FUZZ_QUIET_STDERR(const FUZZ_QUIET_STDERR&) = delete;
    FUZZ_QUIET_STDERR& operator=(const FUZZ_QUIET_STDERR&) = delete;

private:
    int m_saved = -1; // standard error while silenced
};

[[noreturn]] inline void fuzz_abort_on(const PLATFORM_INTERNAL_ERROR& e) {
    std::fprintf(stderr, "internal error: %s (%s:%d)\n", e.condition().c_str(), e.file().c_str(), e.line());
    std::abort();
}

// File library implementation over std::filesystem.
#include "fio/fio.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

// The slash stays in the result, so "a/b.txt" gives "a/" and get_directory() + get_filename()
// rebuilds the path, while "/x" gives "/".
std::string FIO_PATH::get_directory() const {
    const size_t slash = m_path.rfind('/');
    return slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
}

// A path ending in '/' has an empty file name: "a/" gives "".
std::string FIO_PATH::get_filename() const {
    const size_t slash = m_path.rfind('/');
    return slash == std::string::npos ? m_path : m_path.substr(slash + 1);
}

// A dot at the start marks a hidden name, not an extension: ".profile" stays whole, while
// "a.tar.gz" gives "a.tar".
std::string FIO_PATH::get_basename() const {
    const std::string name = get_filename();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Splits like get_basename: ".profile" gives "", "a.tar.gz" gives "gz" and "a." gives "".
std::string FIO_PATH::get_extension() const {
    const std::string name = get_filename();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

// The error_code overload keeps fs::exists from throwing, so a path that cannot be checked reads
// as absent, as do null and empty ones.
bool FIO_FILE_SYSTEM::exists(const char* path) {
    std::error_code ec;
    return path && *path && fs::exists(path, ec);
}

bool FIO_FILE_SYSTEM::is_directory(const char* path) {
    std::error_code ec;
    return path && *path && fs::is_directory(path, ec);
}

bool FIO_FILE_SYSTEM::mkdir(const char* path) {
    if (!path || !*path) {
        return false;
    }
    std::error_code ec;
    // create_directories reports false for a folder that already existed, so success is judged by
    // what stands there afterwards; a file of that name gives false.
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

FILE* FIO_FILE_SYSTEM::fopen(const FIO_PATH& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool FIO_FILE_SYSTEM::rename(const FIO_PATH& from, const FIO_PATH& to) {
    std::error_code ec;
    fs::rename(from.str(), to.str(), ec);
    return !ec;
}

bool FIO_FILE_SYSTEM::remove(const FIO_PATH& path) {
    std::error_code ec;
    // The folder test comes first because fs::remove would also delete an empty folder.
    return !fs::is_directory(path.str(), ec) && fs::remove(path.str(), ec);
}

std::string FIO_FILE_SYSTEM::get_current_directory() {
    std::error_code ec;
    return fs::current_path(ec).string();
}

std::string fio_get_unc_full_path(const std::string& path) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." in the part that exists and only normalises the
    // rest, so the path need not exist.
    return fs::weakly_canonical(fs::absolute(path, ec), ec).string();
}

std::string fio_partial_path(const std::string& path) {
    return path + ".partial";
}

int fio_folder_write_error(const std::string& folder) {
    std::string probe = (folder.empty() ? std::string(".") : folder) + "/.khbench-write-check.XXXXXX";
    // mkstemp replaces the six X's inside the buffer with a unique suffix, which is why probe must
    // be writable and why two checks in one folder do not collide.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        return errno;
    }
    // A line as long as a short file of the run, so that a disk with no block left says so.
    static const char k_line[] = "khbench checks that this folder can be written\n";
    ssize_t written = 0;
    do {
        written = ::write(fd, k_line, sizeof(k_line) - 1);
    } while (written < 0 && errno == EINTR);
    // A short write that sets no errno is taken as a full disk: 20 bytes of the line written gives
    // ENOSPC.
    int error = written == static_cast<ssize_t>(sizeof(k_line) - 1) ? 0 : (written < 0 ? errno : ENOSPC);
    // close can report a write failure that write did not; its errno is used only when no earlier
    // error was found.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    ::unlink(probe.c_str());
    return error;
}

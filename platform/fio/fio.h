// File library: a path value type and file-system operations.
#pragma once

#include <cstdio>
#include <string>

// A path held as text. Accessors split it into folder, file name and extension
// at the last '/' and the last '.' of the file name.
class FIO_PATH {
public:
    FIO_PATH() = default;
    FIO_PATH(std::string path) : m_path(std::move(path)) {}  // NOLINT: implicit by design
    FIO_PATH(const char* path) : m_path(path ? path : "") {} // NOLINT: implicit by design

    const char* c_str() const { return m_path.c_str(); }
    const std::string& str() const { return m_path; }
    bool empty() const { return m_path.empty(); }
    // Folder part with its trailing '/' ("" when the path has no '/').
    std::string get_directory() const;
    // File name with extension.
    std::string get_filename() const;
    // File name without its last extension.
    std::string get_basename() const;
    // Extension without the dot ("" when none).
    std::string get_extension() const;

    bool operator==(const FIO_PATH& other) const = default;

private:
    std::string m_path; // the path text as given
};

class FIO_FILE_SYSTEM {
public:
    static bool exists(const char* path);
    static bool exists(const FIO_PATH& path) { return exists(path.c_str()); }
    static bool is_directory(const char* path);
    // Creates one folder (and missing parents); true when it exists afterwards.
    static bool mkdir(const char* path);
    static bool mkdir(const FIO_PATH& path) { return mkdir(path.c_str()); }
    static FILE* fopen(const FIO_PATH& path, const char* mode);
    // Gives a file a new name in one step, replacing a file of that name; false when it cannot.
    static bool rename(const FIO_PATH& from, const FIO_PATH& to);
    // Removes a file (never a folder); false when nothing was removed.
    static bool remove(const FIO_PATH& path);
    // The process's working folder, without a trailing separator.
    static std::string get_current_directory();
};

// Absolute, normalised form of a path (relative paths are taken from the working folder).
std::string fio_get_unc_full_path(const std::string& path);
// The name under which a file is written before it is renamed to `path` when complete
// (`path` + ".partial"), so that an interrupted write never leaves `path` itself partial.
std::string fio_partial_path(const std::string& path);
// Whether a file can be written into `folder`: a small file is made there, written and
// removed. 0 when it can, else the errno that stopped it (EROFS for a read-only disk,
// ENOSPC for a full one, EACCES, ...).
int fio_folder_write_error(const std::string& folder);

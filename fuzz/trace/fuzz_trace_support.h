// Shared by the trace fuzz targets: the input is written to a private file
// (the tools read files by path), and standard output goes to /dev/null.
#pragma once

#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Path of this process's input file, in a private folder removed at exit.
inline const std::string& fuzz_input_path() {
    static const std::string path = fuzz_temp_folder("trace") + "/input";
    return path;
}

inline void fuzz_write_input(const uint8_t* data, size_t size) {
    fuzz_write_file(fuzz_input_path(), data, size);
}

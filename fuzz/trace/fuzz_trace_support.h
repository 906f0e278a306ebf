// Shared by the trace fuzz targets: the input is written to a private file
// (the tools read files by path), and standard output goes to /dev/null.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Path of this process's input file, created on first use.
inline const std::string& fuzz_input_path() {
    static const std::string path = [] {
        char name[] = "/tmp/khbench_fuzz_trace_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
        return std::string(name);
    }();
    return path;
}

inline void fuzz_write_input(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(fuzz_input_path().c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror("fuzz input");
        std::abort();
    }
}

inline void fuzz_silence_stdout() {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

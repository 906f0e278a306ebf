// Helpers of the trace tests: a TAP-level trace writer, temporary files and
// capture of what the trace tools print on standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

// Builds a trace table cycle by cycle (two samples per TCK cycle) and keeps
// the TMS/TDI sequence for comparison with the raw extraction.
class TRACE_WRITER {
public:
    explicit TRACE_WRITER(std::string header = "TMS TCK TDI TDO") : m_text(std::move(header) + "\n") {}

    void cycle(bool tms, bool tdi = false, bool tdo = false) {
        sample(tms, false, tdi, tdo);
        sample(tms, true, tdi, tdo);
        m_tms.push_back(tms);
        m_tdi.push_back(tdi);
    }
    void cycles(const std::string& tms_bits) {
        for (const char c : tms_bits) {
            cycle(c == '1');
        }
    }
    // Scan of `count` bits (first shifted = bit 0 of `value`) from Run-Test/Idle
    // back to Run-Test/Idle.
    void scan(bool is_ir, uint64_t value, unsigned count, uint64_t tdo_value = 0) {
        cycles(is_ir ? "1100" : "100");
        for (unsigned i = 0; i < count; ++i) {
            cycle(i + 1 == count, (value >> i) & 1, (tdo_value >> i) & 1);
        }
        cycles("10");
    }
    void line(const std::string& text) { m_text += text + "\n"; }
    const std::string& text() const { return m_text; }
    const std::vector<bool>& tms() const { return m_tms; }
    const std::vector<bool>& tdi() const { return m_tdi; }

private:
    void sample(bool tms, bool tck, bool tdi, bool tdo) {
        m_text += tms ? '1' : '0';
        m_text += tck ? " 1 " : " 0 ";
        m_text += tdi ? '1' : '0';
        m_text += tdo ? " 1\n" : " 0\n";
    }

    std::string m_text;      // the trace table
    std::vector<bool> m_tms; // TMS per cycle
    std::vector<bool> m_tdi; // TDI per cycle
};

// A folder of its own below the test temporary folder, removed at the end.
class TEMP_FOLDER {
public:
    TEMP_FOLDER() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("khbench_trace_") + info->test_suite_name() + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        // mkdtemp: two runs of the suite at once never share a folder.
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / (name + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create " + pattern);
        }
        m_path = pattern;
    }
    ~TEMP_FOLDER() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TEMP_FOLDER(const TEMP_FOLDER&) = delete;
    TEMP_FOLDER& operator=(const TEMP_FOLDER&) = delete;

    // Writes `text` to the file `name` in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = (m_path / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string path(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path; // the folder
};

// Runs `action` and returns what it printed on standard output.
inline std::string stdout_of(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

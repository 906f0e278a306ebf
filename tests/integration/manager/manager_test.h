// Fixture of the manager's integration tests: one private lab (khsim and
// khjtagserver, from the engine tests' lab) for the whole program, the library's
// settings pointed at it and at the build tree's data folder (reference SOFs, key
// files, the kestrel image), the suite's tools on PATH, and a fresh healthy bench and
// manager for every test.
#pragma once

#include "engine_lab.h"
#include "test_support.h"

#include "pgmd_kh_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

ENGINE_LAB& manager_lab();

class MANAGER_TEST : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(manager_lab().folder().empty()) << "the lab did not start";
        std::string error;
        ASSERT_TRUE(manager_lab().control("reset", nullptr, &error)) << error;
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        m_manager = std::make_unique<PGMD_KH_MANAGER>();
        ASSERT_TRUE(m_manager->set_tpc_hardware(false, ENGINE_LAB::k_hub_id));
        ASSERT_TRUE(m_manager->set_tpc_hardware(true, ENGINE_LAB::k_dut_id));
    }
    void TearDown() override {
        m_manager.reset();
        m_capture.reset();
    }

    void bench(const std::string& line) {
        std::string error;
        ASSERT_TRUE(manager_lab().control(line, nullptr, &error)) << line << ": " << error;
    }
    std::string state(const std::string& key) { return manager_lab().state()[key]; }
    std::vector<std::string> texts() const { return m_capture->texts(); }
    bool posted(const std::string& text) const {
        for (const auto& t : m_capture->texts()) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    // Texts of the error messages posted so far.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& p : m_capture->posted()) {
            if (p.severity == MSG_SEVERITY::ERROR) {
                out.push_back(p.text);
            }
        }
        return out;
    }
    // One kestrel-driven passive request without super mode, messages posted only.
    bool configure(DWORD dut, DWORD scheme, DWORD vccpgm, bool compression, const std::string& path = "",
                   DWORD extra_ff = 0, bool design_security = false) {
        return m_manager->configure_dut(dut, scheme, vccpgm, PGMD_NONE, PGMD_NONE, compression, path, false,
                                        false, extra_ff, design_security, nullptr);
    }

    std::unique_ptr<MESSAGE_CAPTURE> m_capture; // messages posted during the test
    std::unique_ptr<PGMD_KH_MANAGER> m_manager; // manager under test
};

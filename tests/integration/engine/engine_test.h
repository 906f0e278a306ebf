// Fixture of the engine's integration tests: one private lab (khsim and
// khjtagserver) for the whole program, the library's settings pointed at it, and a
// fresh healthy bench and engine for every test.
#pragma once

#include "engine_lab.h"
#include "engine_probe.h"
#include "test_support.h"

#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The lab shared by every test of the program (started by the test environment).
ENGINE_LAB& engine_lab();
// The power-control password the lab's stand-in hosts require.
inline const std::string& lab_power_password() {
    return engine_lab().power_password();
}

class ENGINE_TEST : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(engine_lab().folder().empty()) << "the lab did not start";
        std::string error;
        ASSERT_TRUE(engine_lab().control("reset", nullptr, &error)) << error;
        m_engine = std::make_unique<PGMD_KH_ENGINE>();
        m_probe = std::make_unique<PGMD_KH_ENGINE_PROBE>(*m_engine);
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        ASSERT_TRUE(m_engine->set_tpc_hardware(false, ENGINE_LAB::k_hub_id));
        ASSERT_TRUE(m_engine->set_tpc_hardware(true, ENGINE_LAB::k_dut_id));
    }
    void TearDown() override {
        m_probe.reset();
        m_engine.reset();
        m_capture.reset();
    }

    // Sends scenario or control lines to the bench.
    void bench(const std::string& line) {
        std::string error;
        ASSERT_TRUE(engine_lab().control(line, nullptr, &error)) << line << ": " << error;
    }
    std::string state(const std::string& key) { return engine_lab().state()[key]; }
    std::vector<std::string> texts() const { return m_capture->texts(); }
    bool posted(const std::string& text) const {
        for (const auto& t : m_capture->texts()) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    // Opens the kestrel side with the default image loaded and the node found.
    void open_kestrel() {
        m_probe->new_kestrel(true);
        ASSERT_TRUE(m_probe->configure_image());
        ASSERT_TRUE(m_probe->startup(false, true)) << ::testing::PrintToString(texts());
    }

    std::unique_ptr<MESSAGE_CAPTURE> m_capture; // messages posted during the test
    std::unique_ptr<PGMD_KH_ENGINE> m_engine;   // engine under test
    std::unique_ptr<PGMD_KH_ENGINE_PROBE> m_probe;
};

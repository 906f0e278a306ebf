// Helpers shared by the tests: capture of posted messages and of internal-error
// reports.
#pragma once

#include "msg/msg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Records every message posted while it lives and silences standard error.
class MESSAGE_CAPTURE {
public:
    struct POSTED {
        uint32_t id;
        MSG_SEVERITY severity;
        std::string text;
    };
    MESSAGE_CAPTURE() {
        msg_set_stderr_output(false);
        m_handle = msg_add_sink([this](const MSG_BASE& m) {
            m_posted.push_back({m.get_id(), m.get_severity(), m.get_msg_text()});
        });
    }
    ~MESSAGE_CAPTURE() {
        msg_remove_sink(m_handle);
        msg_set_stderr_output(true);
    }
    MESSAGE_CAPTURE(const MESSAGE_CAPTURE&) = delete;
    MESSAGE_CAPTURE& operator=(const MESSAGE_CAPTURE&) = delete;
    const std::vector<POSTED>& posted() const { return m_posted; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& p : m_posted) {
            out.push_back(p.text);
        }
        return out;
    }

private:
    int m_handle = 0;             // sink handle
    std::vector<POSTED> m_posted; // messages in posting order
};

// Runs `action` and returns the condition text of the internal error it
// reports ("" when it returns normally).
inline std::string internal_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        return e.condition();
    }
    return "";
}

// The log-only text of a run (see run_log.h): the two markers around it, and the filter
// the tee runs over every stream.
#include "run_log.h"

#include "thr/thr.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char k_start[] = "\033_khbench-log\033\\"; // what follows is for the log only
constexpr const char k_end[] = "\033_khbench-end\033\\";   // back to what everybody sees

bool g_enabled = false; // a tee keeps the log

void write_all(int fd, const std::string& text) {
    thr_write_all(fd, text.data(), text.size());
}

} // namespace

void run_log_enable(bool enabled) {
    g_enabled = enabled;
}

bool run_log_enabled() {
    return g_enabled;
}

void run_log_only(int fd, const std::string& text) {
    if (g_enabled && !text.empty()) {
        write_all(fd, k_start + text + k_end);
    }
}

void RUN_LOG_FILTER::feed(const char* data, size_t size, std::string& shown, std::string& logged) {
    for (size_t i = 0; i < size; ++i) {
        m_pending += data[i];
        // Whatever in front of the pending bytes cannot begin the marker awaited goes where
        // the state says; a whole marker switches the state.
        for (;;) {
            const char* marker = m_log_only ? k_end : k_start;
            const size_t length = std::strlen(marker);
            if (m_pending.size() <= length &&
                m_pending.compare(0, m_pending.size(), marker, m_pending.size()) == 0) {
                if (m_pending.size() == length) {
                    m_log_only = !m_log_only;
                    m_pending.clear();
                }
                break;
            }
            if (!m_log_only) {
                shown += m_pending.front();
            }
            logged += m_pending.front();
            m_pending.erase(0, 1);
            if (m_pending.empty()) {
                break;
            }
        }
    }
}

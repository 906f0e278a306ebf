// The terminal view of khbench run (see run_view.h): the status line, the rules for what is
// printed above it, and the tables that turn message numbers and tools into phases.
//
// Everything the view prints goes out in one write() of "\r", erase-to-end-of-line, the lines
// above the status line and the status line itself, so that the parent's redraws and the
// worker's messages never cut into each other. The shared page is written by one process at a
// time (the parent between steps, the worker during a test) and read under a sequence count,
// so a redraw never shows half a phase.
#include "run_view.h"
#include "run_log.h"
#include "step_output.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

// The step of the status line; in a page shared with the worker processes.
struct RUN_VIEW_SHARED {
    std::atomic<uint32_t> sequence; // odd while being written
    int active;                     // a step is shown
    int64_t start_ms;               // CLOCK_MONOTONIC at its start
    char label[512];                // "test 3 of 11: CMD ..."
    char phase[128];                // "programming flash"
};

namespace {

// Phases after a message: what the step does once the library has said it.
struct MESSAGE_PHASE {
    uint32_t id;       // message number
    const char* phase; // what comes next
};
const MESSAGE_PHASE k_message_phases[] = {
    {208025, "generating files"},         // Process N : Succesful to generate file
    {208026, "generating files"},         // Process N : Fail to geenerate file
    {209002, "generating files"},         // Process N : Existing file not reused
    {11096, "setting up the JTAG chain"}, // Kestrel Hub JTAG Chain Setup -- Device ...
    {208027, "programming flash"},        // Setup AS mode ...: the configuration device is next
    {10915, "configuring"},               // Succefullly program flash memory
    {208023, "configuring"},              // Passive configuration of ... info
    {11102, "configuring"},               // Compression OFF (Page 0), SFL detected, ...
    {208019, "configuring"},              // Successfully reconfigure DUT
    {208020, "configuring"},              // Suspicious DUT reconfiguration
    {208017, "checking user mode"},       // Successfully detect usermode string or JTAG ID
    {10105, "remote update"},             // Remote Update Started
};

// Phases while a tool runs, by a part of its name.
struct TOOL_PHASE {
    const char* name;  // part of thr_tool_name
    const char* phase; // what it does
};
const TOOL_PHASE k_tool_phases[] = {
    {"orvant_pgm", "programming flash"},
    {"orvant_sh", "compiling a design"},
    {"orvant_cpf", "converting programming files"},
    {"powercntl", "switching power"},
    {"powercycle", "cycling power"},
    {"power_o", "switching power"}, // power_on.py, power_off.py of the remote-update bench
};

// Messages shown only under -v whatever their severity: the library's recap of each test's
// RESULT line at the end of a run, which the RESULT lines and the closing list already say.
const uint32_t k_recap_ids[] = {
    10921, // Kestrel Hub Test -- RESULT ... - Pass
    10923, // Kestrel Hub Test -- RESULT ... - Fail
};

constexpr const char* k_erase_line = "\r\033[K";
constexpr const char* k_first_phase = "starting"; // until a message or a tool tells more

RUN_VIEW* g_current = nullptr;            // the view in use
volatile sig_atomic_t g_status_shown = 0; // a status line is on the terminal

int64_t now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void copy_text(char* to, size_t size, const std::string& text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// Writes all of `text` to standard error.
void put(const std::string& text) {
    thr_write_all(2, text.data(), text.size());
}

// "0:07", "12:30".
std::string elapsed(int64_t ms) {
    const long seconds = static_cast<long>(std::max<int64_t>(ms, 0) / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

RUN_VIEW::RUN_VIEW(bool verbose) : m_terminal(::isatty(2) == 1), m_verbose(verbose) {
    void* page =
        ::mmap(nullptr, sizeof(RUN_VIEW_SHARED), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    m_shared = page == MAP_FAILED ? new RUN_VIEW_SHARED() : new (page) RUN_VIEW_SHARED();
    g_current = this;
}

RUN_VIEW::~RUN_VIEW() {
    end();
    g_current = nullptr;
    // The page of a failed mmap came from new.
    if (::munmap(m_shared, sizeof(RUN_VIEW_SHARED)) != 0) {
        delete m_shared;
    }
}

void RUN_VIEW::begin(const std::string& label, bool collects) {
    m_collecting = collects;
    m_message_phase = k_first_phase;
    m_shared->sequence.fetch_add(1, std::memory_order_acq_rel);
    copy_text(m_shared->label, sizeof m_shared->label, label);
    copy_text(m_shared->phase, sizeof m_shared->phase, m_message_phase);
    m_shared->start_ms = now_ms();
    m_shared->active = 1;
    m_shared->sequence.fetch_add(1, std::memory_order_release);
    draw("");
}

void RUN_VIEW::end() {
    m_collecting = false;
    const bool was_active = m_shared->active != 0;
    m_shared->sequence.fetch_add(1, std::memory_order_acq_rel);
    m_shared->active = 0;
    m_shared->sequence.fetch_add(1, std::memory_order_release);
    // The worker may have drawn the line last.
    if (m_terminal && (was_active || g_status_shown)) {
        put(k_erase_line);
        g_status_shown = 0;
    }
}

void RUN_VIEW::message(MSG_SEVERITY severity, uint32_t id, const std::string& text) {
    for (const MESSAGE_PHASE& row : k_message_phases) {
        if (row.id == id) {
            m_message_phase = row.phase;
            set_phase(row.phase);
        }
    }
    const std::string line =
        std::string(msg_severity_word(severity)) + "[" + std::to_string(id) + "]: " + text + "\n";
    const bool recap = std::find(std::begin(k_recap_ids), std::end(k_recap_ids), id) != std::end(k_recap_ids);
    if (m_collecting) {
        draw("");
    } else if ((severity != MSG_SEVERITY::INFO && !recap) || m_verbose) {
        draw(line);
    } else {
        run_log_only(2, line);
        draw("");
    }
}

void RUN_VIEW::tool(const THR_TOOL_OUTPUT& output) {
    switch (output.event) {
    case THR_TOOL_EVENT::STARTED:
        for (const TOOL_PHASE& row : k_tool_phases) {
            if (output.tool.find(row.name) != std::string::npos) {
                set_phase(row.phase);
                break;
            }
        }
        draw("");
        return;
    case THR_TOOL_EVENT::ENDED:
        set_phase(m_message_phase);
        draw("");
        return;
    case THR_TOOL_EVENT::LINE:
        if (m_collecting) {
            return;
        }
        if (m_verbose || is_error_line(output)) {
            draw(output.tool + ": " + output.text + "\n");
        } else {
            run_log_only(2, output.tool + ": " + output.text + "\n");
        }
        return;
    }
}

void RUN_VIEW::tick() {
    draw("");
}

bool RUN_VIEW::is_error_line(const THR_TOOL_OUTPUT& output) {
    return output.error_stream || tool_text_says_error(output.text);
}

void RUN_VIEW::set_phase(const std::string& phase) {
    m_shared->sequence.fetch_add(1, std::memory_order_acq_rel);
    copy_text(m_shared->phase, sizeof m_shared->phase, phase);
    m_shared->sequence.fetch_add(1, std::memory_order_release);
}

// "test 3 of 11: CMD as_x1 @VV5... | programming flash | 0:12", the label cut to fit the
// terminal; "" when no step is shown.
std::string RUN_VIEW::status() const {
    std::string label;
    std::string phase;
    int64_t start = 0;
    bool active = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t before = m_shared->sequence.load(std::memory_order_acquire);
        if (before % 2 == 1) {
            continue;
        }
        active = m_shared->active != 0;
        label = m_shared->label;
        phase = m_shared->phase;
        start = m_shared->start_ms;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_shared->sequence.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    if (!active) {
        return "";
    }
    const std::string tail = (phase.empty() ? "" : " | " + phase) + " | " + elapsed(now_ms() - start);
    winsize size{};
    const size_t width = ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
    if (label.size() + tail.size() > width) {
        const size_t room = width > tail.size() + 3 ? width - tail.size() - 3 : 0;
        label = label.substr(0, room) + "...";
    }
    std::string line = label + tail;
    if (line.size() > width) {
        line.resize(width);
    }
    return line;
}

void RUN_VIEW::draw(const std::string& above) {
    if (!m_terminal) {
        put(above);
        return;
    }
    const std::string line = status();
    if (above.empty() && line.empty() && !g_status_shown) {
        return;
    }
    put(k_erase_line + above + line);
    g_status_shown = line.empty() ? 0 : 1;
}

void run_view_tick() {
    if (g_current) {
        g_current->tick();
    }
}

void run_view_interrupted() {
    if (g_status_shown) {
        [[maybe_unused]] const ssize_t n = ::write(2, k_erase_line, std::strlen(k_erase_line));
        g_status_shown = 0;
    }
}

// PGMD_KH_ENGINE, remote-update endurance tests. The device on the kestrel cable
// runs a test design whose factory image carries the kestrel node with version 16
// and whose application image carries version 17. Each attempt triggers a remote
// update into the application image, checks which image came up and returns to
// the factory image (NCONFIG pulse, a second update, or a power cycle), writing
// one or two lines to the variant's status file; the test stops at the first
// attempt that cannot go on, or after the number of attempts of the setting
// remote_update_attempts (10000 by default). The status file is closed and
// reopened in append mode every ten attempts so an aborted run keeps its lines.
// Each attempt's lines, its result and the reason that ended the test are also
// handed to the front end's observer, which counts the outcomes.
//
// In the variant that keeps JTAG open, every NCONFIG pulse that recovers from a
// failed attempt is followed by a node search, so that the next attempt starts
// from the image that actually runs (without it, one attempt that lands in
// neither image would make every later attempt report the stale version).
#include "pgmd_kh_engine.h"
#include "pgmd_scope_guard.h"

#include "cfg/site_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

constexpr DWORD k_factory_version = 16;
constexpr DWORD k_application_version = 17;
constexpr DWORD k_pulse_nconfig = 1;

// A status file that reopens itself in append mode every ten attempts.
class STATUS_FILE {
public:
    explicit STATUS_FILE(const std::string& path) : m_path(path) { open("w"); }
    ~STATUS_FILE() {
        if (m_output) {
            std::fclose(m_output);
        }
    }
    STATUS_FILE(const STATUS_FILE&) = delete;
    STATUS_FILE& operator=(const STATUS_FILE&) = delete;

    void before_attempt(DWORD attempt) {
        if (attempt != 0 && attempt % 10 == 0) {
            FILE* output = m_output;
            PGMD_ASSERT(fflush(output) == 0);
            m_output = nullptr;
            PGMD_ASSERT(fclose(output) == 0);
            open("a");
        }
    }
    void write(const std::string& text) { std::fputs(text.c_str(), m_output); }
    void close() {
        FILE* output = m_output;
        m_output = nullptr;
        PGMD_ASSERT(fclose(output) == 0);
    }

private:
    void open(const char* mode) {
        FILE* output = std::fopen(m_path.c_str(), mode);
        PGMD_ASSERT(output != NULL);
        m_output = output;
    }
    std::string m_path;       // status file path
    FILE* m_output = nullptr; // open stream
};

// The status folder must exist and take new files before a test starts; a file that still cannot be
// opened is an internal error of the status file.
bool status_folder_usable() {
    const std::string folder = site_setting("remote_update_dir");
    return !folder.empty() && FIO_FILE_SYSTEM::is_directory(folder.c_str()) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string status_path(const char* name) {
    std::string folder = site_setting("remote_update_dir");
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder + name;
}

const char* pof_text(bool pof_error, const char* pof, const char* invalid) {
    return pof_error ? pof : invalid;
}

// Attempts per test: the setting remote_update_attempts, a whole number from 1 to 0xFFFFFFFE; 0 when
// the setting holds anything else.
DWORD attempt_count() {
    const std::string text = site_setting("remote_update_attempts");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value < PGMD_NONE ? static_cast<DWORD>(value) : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::remote_update_startup_hardware(DWORD attempt) {
    m_hardware_error = 0;
    if (startup_hardware(false, true)) {
        return true;
    }
    if (m_hardware_error != 4) {
        return false;
    }
    pgmd_post(PGMD_COMMON_REMOTE_UPDATE_WARN(stl_raw_sprintf(
                  "IP is not detected, powercycle board (attempt %d)", static_cast<int>(attempt))),
              nullptr);
    m_hardware_error = 0;
    unlock_hardware(false);
    if (!powercycle_kestrel(true, true) || !startup_hardware(false, true)) {
        return false;
    }
    m_hardware_error = 4;
    return true;
}

bool PGMD_KH_ENGINE::trigger_remote_update(RU_TRIGGER trigger) {
    const bool first =
        load_jtag_virtual_instruction(false, PGMD_KESTREL_IP_REMOTE_UPDATE, PGMD_NONE, false, false);
    if (!first || trigger == RU_TRIGGER::FIRST_LOAD_ONLY) {
        // With NCONFIG the device reconfigures at the first load: nothing else is sent to it.
        return first;
    }
    const bool second = load_jtag_virtual_instruction(false, PGMD_KESTREL_IP_IDLE, PGMD_NONE, true, false);
    return trigger == RU_TRIGGER::BOTH_LOADS ? second : first;
}

bool PGMD_KH_ENGINE::read_pof_error() {
    QWORD status = 0;
    return kestrel_simply_read(PGMD_KESTREL_IP_REMOTE_UPDATE_STATUS, 1, status, 0) && (status & 1) == 1;
}

DWORD PGMD_KH_ENGINE::node_version() const {
    return m_kestrel_data ? m_kestrel_data->node_version : 0;
}

// The frame shared by the four variants; `attempt` runs one attempt and tells
// whether the test can go on.
bool PGMD_KH_ENGINE::run_remote_update_test(const char* start_text, const char* status_name,
                                            bool long_off_at_end,
                                            const std::function<bool(DWORD, STATUS_WRITER&)>& attempt) {
    pgmd_post(PGMD_COMMON_REMOTE_UPDATE_START(start_text), nullptr);
    const DWORD attempts = attempt_count();
    if (attempts == 0) {
        return remote_update_fail(
            "Setting \"remote_update_attempts\" is not a whole number from 1 to 4294967294");
    }
    if (!status_folder_usable()) {
        const std::string reason = "Status folder \"" + site_setting("remote_update_dir") +
                                   "\" (setting remote_update_dir) is not a folder this user can write to";
        return remote_update_fail(reason.c_str());
    }
    if (!powercycle_kestrel(true, true)) {
        return false;
    }
    STATUS_FILE status(status_path(status_name));
    mem_new_kestrel(true);
    SCOPE_EXIT release([this] {
        mem_new_kestrel(false);
        unlock_hardware(false);
    });
    bool ok = true;
    for (DWORD i = 0; i < attempts && ok; ++i) {
        status.before_attempt(i);
        PGMD_KH_RU_ATTEMPT record;
        record.attempt = i;
        m_ru_attempt = &record;
        SCOPE_EXIT forget([this] { m_ru_attempt = nullptr; });
        STATUS_WRITER writer = [&status, &record](const std::string& text) {
            status.write(text);
            record.lines.push_back(text);
        };
        ok = attempt(i, writer);
        record.can_go_on = ok;
        if (m_ru_observer) {
            m_ru_observer(record);
        }
    }
    status.close();
    unlock_hardware(false);
    powercycle_kestrel(true, long_off_at_end);
    return ok;
}

bool PGMD_KH_ENGINE::remote_update_fail(const char* reason) {
    if (m_ru_attempt) {
        m_ru_attempt->stop_reason = reason;
    }
    pgmd_post(PGMD_COMMON_REMOTE_UPDATE_FAIL(reason), nullptr);
    return false;
}

// ---------------------------------------------------------------------------
// Power cycle between attempts
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::remote_update() {
    return run_remote_update_test(
        "Power cycle", "status_with_powercycle.txt", true, [this](DWORD i, STATUS_WRITER& write) {
            const int n = static_cast<int>(i);
            if (!powercycle_kestrel(true, false)) {
                return remote_update_fail("Fail to powercycle board");
            }
            m_hardware_error = 0;
            if (!startup_hardware(false, true)) {
                display_hardware_error(false);
                return false;
            }
            if (node_version() != k_factory_version) {
                return remote_update_fail("Fail to detect factory image");
            }
            const bool outcome = trigger_remote_update(RU_TRIGGER::BOTH_LOADS);
            unlock_hardware(false);
            m_hardware_error = 0;
            if (!startup_hardware(false, true)) {
                return remote_update_fail("Fail to startup hardware for app image");
            }
            if (node_version() == k_application_version) {
                write(stl_raw_sprintf("Attempt %d -- Remote update success\n", n));
            } else if (node_version() == k_factory_version) {
                write(stl_raw_sprintf("Attempt %d -- Remote update failed, still detect factory image --> ",
                                      n) +
                      pof_text(read_pof_error(), "POF error detected\n", "invalid failure\n"));
            } else {
                write(stl_raw_sprintf("Attempt %d -- Remote update failed, critical\n", n));
            }
            unlock_hardware(false);
            return outcome;
        });
}

// ---------------------------------------------------------------------------
// NCONFIG pulse, JTAG reclaimed after each reconfiguration
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::remote_update_with_nconfig() {
    return run_remote_update_test(
        "NCONFIG Pulsing", "status_with_pulse_nconfig.txt", true, [this](DWORD i, STATUS_WRITER& write) {
            const int n = static_cast<int>(i);
            unlock_hardware(false);
            if (!remote_update_startup_hardware(i)) {
                return remote_update_fail("Fail to startup hardware for Factory");
            }
            if (node_version() != k_factory_version) {
                return remote_update_fail("Fail to detect Factory");
            }
            bool outcome = trigger_remote_update(RU_TRIGGER::FIRST_LOAD_ONLY);
            unlock_hardware(false);
            if (!remote_update_startup_hardware(i)) {
                return remote_update_fail("Fail to startup hardware for App");
            }
            if (m_hardware_error == 4) {
                write(stl_raw_sprintf("Attempt %d -- Remote update aborted, SLD IP not detected\n", n));
                return outcome;
            }
            if (node_version() == k_application_version) {
                write(stl_raw_sprintf(
                    "Attempt %d -- Remote update success (Now try to revert back to Factory by "
                    "pulsing nconfig)\n",
                    n));
                outcome = load_jtag_instruction(false, k_pulse_nconfig, PGMD_NONE);
                return finish_factory_revert(outcome, write);
            }
            if (node_version() == k_factory_version) {
                write(stl_raw_sprintf("Attempt %d -- Remote update failed, still detect Factory --> ", n) +
                      pof_text(read_pof_error(), "POF error detected\n", "invalid failure\n"));
                return outcome;
            }
            write(stl_raw_sprintf("Attempt %d -- Remote update failed, critical --> board power cycle\n", n));
            unlock_hardware(false);
            return powercycle_kestrel(true, false);
        });
}

// ---------------------------------------------------------------------------
// NCONFIG pulse, the kestrel device kept open for the whole test
// ---------------------------------------------------------------------------

// The NCONFIG pulse that ends a failed attempt. The device then boots the image of its
// configuration device: the nodes are searched again so that the next attempt sees the image
// that runs now, not the one the attempt left (a failed search leaves no version, and the next
// attempt pulses again).
bool PGMD_KH_ENGINE::recovery_pulse(bool outcome) {
    if (outcome) {
        reset_jtag_tap(false);
    }
    const bool pulsed = load_jtag_instruction(false, k_pulse_nconfig, PGMD_NONE);
    const bool reset = reset_jtag_tap(false);
    if (pulsed && reset && !determine_kestrel_sld_node() && m_kestrel_data) {
        m_kestrel_data->node_version = 0;
    }
    return pulsed && reset;
}

bool PGMD_KH_ENGINE::remote_update_with_nconfig_no_jtag_reclaim() {
    bool started = false;
    return run_remote_update_test(
        "NCONFIG Pulsing with no JTAG reclaimed", "status_with_pulse_nconfig_no_jtag.txt", true,
        [this, &started](DWORD i, STATUS_WRITER& write) {
            const int n = static_cast<int>(i);
            if (!started) {
                m_hardware_error = 0;
                if (!startup_hardware(false, true)) {
                    display_hardware_error(false);
                    return false;
                }
                started = true;
            }
            if (node_version() != k_factory_version) {
                write(stl_raw_sprintf(
                    "Attempt %d -- Remote update failed, cant detect Factory as startup --> Pulse "
                    "NConfig on Unknown\n",
                    n));
                return recovery_pulse(true);
            }
            // The TAP reset follows the trigger whatever the trigger's outcome.
            const bool triggered = trigger_remote_update(RU_TRIGGER::BOTH_LOADS);
            bool outcome = reset_jtag_tap(false) && triggered;
            if (!determine_kestrel_sld_node()) {
                write("\t\tRemote update failed on App Reconfig, not detected valid SLD --> Pulse NConfig on "
                      "invalid "
                      "SLD\n");
                return recovery_pulse(outcome);
            }
            if (node_version() == k_application_version) {
                write(stl_raw_sprintf(
                    "Attempt %d -- Remote update success (Now try to revert back to Factory by "
                    "pulsing nconfig)\n",
                    n));
                if (outcome) {
                    reset_jtag_tap(false);
                }
                const bool pulsed = load_jtag_instruction(false, k_pulse_nconfig, PGMD_NONE);
                outcome = reset_jtag_tap(false) && pulsed;
                if (!determine_kestrel_sld_node()) {
                    write("\t\tRemote update failed on Factory revert, not detected valid SLD --> Pulse "
                          "NConfig on "
                          "invalid SLD\n");
                    return recovery_pulse(outcome);
                }
                if (node_version() == k_factory_version) {
                    write("\t\tRemote update success (Factory reverted)\n");
                    return true;
                }
                if (node_version() == k_application_version) {
                    write(std::string("\t\tRemote update failed on Factory revert, still detect App --> ") +
                          pof_text(read_pof_error(), "POF error detected --> Pulse NConfig on App\n",
                                   "Invalid failure --> Pulse NConfig on App\n"));
                } else {
                    write("\t\tRemote update failed on Factory revert, critical --> Pulse NConfig on "
                          "Unknown\n");
                }
                return recovery_pulse(outcome);
            }
            if (node_version() == k_factory_version) {
                write(stl_raw_sprintf("Attempt %d -- Remote update failed, still detect Factory --> ", n) +
                      pof_text(read_pof_error(), "POF error detected --> Pulse NConfig on Factory\n",
                               "Invalid failure --> Pulse NConfig on Factory\n"));
            } else {
                write(stl_raw_sprintf(
                    "Attempt %d -- Remote update failed, critical --> Pulse NConfig on Unknown\n", n));
            }
            return recovery_pulse(outcome);
        });
}

// ---------------------------------------------------------------------------
// Double remote update
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::remote_update_without_powercycle() {
    return run_remote_update_test(
        "Double Remote Update", "status_without_powercycle.txt", false,
        [this](DWORD i, STATUS_WRITER& write) {
            const int n = static_cast<int>(i);
            unlock_hardware(false);
            m_hardware_error = 0;
            if (!startup_hardware(false, true)) {
                return remote_update_fail("Fail to startup hardware for Factory");
            }
            if (node_version() != k_factory_version) {
                return remote_update_fail("Fail to detect Factory");
            }
            bool outcome = trigger_remote_update(RU_TRIGGER::BOTH_LOADS_FIRST_DECIDES);
            unlock_hardware(false);
            m_hardware_error = 0;
            if (!startup_hardware(false, true)) {
                return remote_update_fail("Fail to startup hardware for App");
            }
            if (node_version() != k_application_version) {
                if (node_version() == k_factory_version) {
                    write(
                        stl_raw_sprintf("Attempt %d -- Remote update failed, still detect Factory --> ", n) +
                        pof_text(read_pof_error(), "POF error detected --> ", "invalid failure --> ") +
                        "board power cycle\n");
                } else {
                    write(stl_raw_sprintf(
                        "Attempt %d -- Remote update failed, critical --> board power cycle\n", n));
                }
                unlock_hardware(false);
                return powercycle_kestrel(true, false);
            }
            write(stl_raw_sprintf("Attempt %d -- Remote update success (Now try to revert back to Factory)\n",
                                  n));
            trigger_remote_update(RU_TRIGGER::BOTH_LOADS_FIRST_DECIDES);
            return finish_factory_revert(outcome, write);
        });
}

// After the way back to the factory image was started: closes the kestrel, starts up again and writes
// which image came up; a failed revert power-cycles the board, whose result is the attempt's outcome.
bool PGMD_KH_ENGINE::finish_factory_revert(bool outcome, STATUS_WRITER& write) {
    unlock_hardware(false);
    m_hardware_error = 0;
    if (!startup_hardware(false, true)) {
        return remote_update_fail("Fail to startup hardware for Factory Revert");
    }
    if (node_version() == k_factory_version) {
        write("\t\tRemote update success (Factory reverted)\n");
        return outcome;
    }
    if (node_version() == k_application_version) {
        write(std::string("\t\tRemote update failed on Factory revert, still detect App --> ") +
              pof_text(read_pof_error(), "POF error detected --> ", "invalid failure --> ") +
              "board power cycle\n");
    } else {
        write("\t\tRemote update failed on Factory revert, critical --> board power cycle\n");
    }
    unlock_hardware(false);
    return powercycle_kestrel(true, false);
}

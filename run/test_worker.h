// The worker processes of a run, and what they send back.
//
// Every bench action of a run (the slot survey, the file generation, each test) runs in a
// worker process forked for it, so that nothing it starts or writes (a tool, the power
// scripts) outlives a killed or stopped run. The worker inherits the parent's state (the
// manager, the parsed plan entry it runs) and sends back one packet through a pipe.
//
// Rules:
// - A packet is a sequence of length-prefixed fields, "<bytes>:<text>"; a list is its
//   count as a field, then its items. Anything else, a field cut short or a count that
//   overruns the packet, fails to decode: a worker that died half-way is never taken for
//   a result.
// - A worker ends with its parent (PR_SET_PDEATHSIG) and never runs the parent's interrupt
//   hooks or destructors. It keeps its copy of the bench lease's connection, so the lease
//   of a killed khbench ends only once its worker has stopped its tool and removed its
//   power scripts.
// - While a worker runs, its pid is in `*worker_pid` (when given), so that an interrupt
//   hook can stop it; a signal that comes before that waits.
#pragma once

#include "pgmd_kh_manager.h"
#include "thr/thr.h"

#include <csignal>
#include <functional>
#include <string>
#include <vector>

// What a test's worker sends back.
struct WORKER_RESULT {
    std::string kind;                   // "ran", "blank" (a line without fields) or "internal"
    std::string internal_error;         // the internal error's text
    std::vector<std::string> results;   // RESULT line and messages
    PGMD_KH_TEST_RUN run;               // the run state after the test
    std::vector<std::string> posted;    // texts posted during the test
    std::vector<std::string> alerts;    // warnings and errors among them
    std::vector<std::string> reports;   // bench reports among them
    std::vector<std::string> faults;    // bench faults among them
    std::vector<std::string> unwritten; // files of the run not written ("PATH: cannot be written (REASON)")
    std::vector<std::string> warnings;  // bench warnings among them
    std::vector<THR_TIMEOUT> timeouts;  // tools stopped at their limit
    std::vector<std::string> tools;     // what the tools printed, "tool: text"
    std::string reason;                 // the most telling line of a failure (step_output.h)
};

// The packet of a test's result, and back. decode is false for anything encode did not
// make whole (and then `result` is unspecified).
std::string encode_worker_result(const WORKER_RESULT& result);
bool decode_worker_result(const std::string& packet, WORKER_RESULT& result);

// Appends one field, or one list, to a packet.
void put_field(std::string& packet, const std::string& text);
void put_field(std::string& packet, const std::vector<std::string>& list);

// Reads a packet's fields in order; every call is false once the packet does not hold
// what was asked for.
class FIELD_READER {
public:
    explicit FIELD_READER(const std::string& packet) : m_packet(packet) {}
    bool text(std::string& out);
    // A field of 1 to 12 decimal digits.
    bool number(unsigned long& value);
    bool list(std::vector<std::string>& out);

private:
    const std::string& m_packet; // the whole packet
    size_t m_at = 0;             // read position
};

enum class WORKER_END {
    FINISHED,  // the worker ended; its packet is what it sent (maybe nothing)
    TIMED_OUT, // stopped at its time limit
    LOST,      // it could not be started
};

// Runs `body` in a worker process and collects the packet it returns; `timeout_s` 0 is no
// limit. While it waits, the terminal view's clock goes on every second (run_view_tick).
WORKER_END run_in_worker(const std::function<std::string()>& body, unsigned timeout_s, std::string& packet,
                         volatile sig_atomic_t* worker_pid = nullptr);

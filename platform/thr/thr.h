// Thread library: running shell command lines and waiting, the time limit of the
// tools it runs, what they print, and what an interrupted program undoes before it
// ends.
//
// Every command line runs in a process group of its own, with standard input from
// /dev/null. One that runs longer than the "tool_timeout_s" site setting (0 = no
// limit) is stopped with its whole process group (SIGTERM, SIGKILL 2 s later), so
// that nothing it started stays behind; thr_take_timeouts() tells which.
//
// What tools print: while an output sink is set (thr_set_output_sink), a command's
// standard output and error go through pipes to the sink, line by line, with every
// secret setting's value masked (site_settings_mask_secrets), after an event when the
// command starts and before one when it ends with its status; without a sink the
// command writes to the program's own streams.
//
// Interrupts: after thr_install_interrupt_handler(), SIGINT, SIGTERM and SIGHUP end
// the program with exit status 2 once the handler has stopped the running command's
// process group, removed every file registered with THR_REMOVE_ON_INTERRUPT (files
// that must never outlive the program, such as scripts that hold a password) and
// called the hooks added with thr_add_interrupt_hook, in that order, then the final
// hook (thr_set_final_interrupt_hook). Hooks run inside
// the signal handler and may use async-signal-safe calls only.
#pragma once

#include <signal.h>

#include <functional>
#include <sys/types.h>

#include <string>
#include <vector>

// Runs a command line with /bin/sh -c and waits for it. Returns its exit status,
// 128 + the signal number when a signal ended it (also when its time limit did), or
// -1 when it could not start.
int thr_run(const std::string& command);
// Same as thr_run; kept as its own call for the places that run the design suite.
int thr_system(const std::string& command);
void thr_sleep(unsigned milliseconds);
// Stops a process and reaps it when it is a child: SIGTERM (none with `terminate` false,
// for a child that ends by itself), up to `grace_ms` for it to end, then SIGKILL.
// Async-signal-safe.
void thr_stop_child(pid_t pid, unsigned grace_ms, bool terminate = true);
// Writes all of `size` bytes to `fd`, again after a signal or a partial write; false when
// the reader went away or the write failed. Async-signal-safe.
bool thr_write_all(int fd, const void* data, size_t size);
// The tool a command line runs, for people: its program's file name, and the script's
// file name after an interpreter ("orvant_pgm", "perl powercntl.pl").
std::string thr_tool_name(const std::string& command);

// What a command run while an output sink is set did.
enum class THR_TOOL_EVENT { STARTED, LINE, ENDED };
struct THR_TOOL_OUTPUT {
    THR_TOOL_EVENT event;      // what happened
    std::string tool;          // thr_tool_name of the command line
    std::string text;          // LINE: the line without its end, secrets masked
    bool error_stream = false; // LINE: written to standard error
    int status = 0;            // ENDED: the status thr_run returns
};
using THR_OUTPUT_SINK = std::function<void(const THR_TOOL_OUTPUT&)>;
// Sets the sink of what commands print from now on; an empty one lets them write to the
// program's own standard output and error again.
void thr_set_output_sink(THR_OUTPUT_SINK sink);
// Quotes one word for a /bin/sh command line (single quotes, embedded quotes escaped).
std::string thr_shell_quote(const std::string& word);

// A command line stopped at its time limit.
struct THR_TIMEOUT {
    std::string command; // the command line as thr_run got it
    unsigned seconds;    // the limit it ran into
};
// The commands stopped at their time limit since the last call, oldest first; forgets them.
std::vector<THR_TIMEOUT> thr_take_timeouts();
// True when the last thr_run of this process was stopped at its time limit.
bool thr_last_run_timed_out();
// The limit thr_run applies, in seconds: the "tool_timeout_s" setting (0 = none).
unsigned thr_tool_timeout_s();

// Installs the interrupt handler for SIGINT, SIGTERM and SIGHUP (once is enough).
void thr_install_interrupt_handler();
// Adds a hook for the interrupt handler (up to four; adding one twice keeps one).
void thr_add_interrupt_hook(void (*hook)());
void thr_remove_interrupt_hook(void (*hook)());
// Forgets every hook, the final one too: a forked worker must not run its parent's.
void thr_clear_interrupt_hooks();
// Sets the hook called after all the others, just before the program ends (null:
// none): for the one that hands on what the others printed (the log of a run).
void thr_set_final_interrupt_hook(void (*hook)());

// Holds SIGINT, SIGTERM and SIGHUP back for as long as the object lives (or until
// release()): for the moment between starting a process and telling the interrupt
// handler or a hook about it. A signal that came meanwhile is handled on release.
class THR_HOLD_INTERRUPTS {
public:
    THR_HOLD_INTERRUPTS();
    ~THR_HOLD_INTERRUPTS();
    THR_HOLD_INTERRUPTS(const THR_HOLD_INTERRUPTS&) = delete;
    THR_HOLD_INTERRUPTS& operator=(const THR_HOLD_INTERRUPTS&) = delete;
    void release();
    // The signal mask from before, for a process started meanwhile.
    const sigset_t& previous() const { return m_previous; }

private:
    sigset_t m_previous; // the mask to go back to
    bool m_held = true;  // not yet released
};

// Registers a file that the interrupt handler removes, for as long as the object
// lives (up to eight at once; the destructor unregisters it and leaves the file alone).
class THR_REMOVE_ON_INTERRUPT {
public:
    explicit THR_REMOVE_ON_INTERRUPT(const std::string& path);
    ~THR_REMOVE_ON_INTERRUPT();
    THR_REMOVE_ON_INTERRUPT(const THR_REMOVE_ON_INTERRUPT&) = delete;
    THR_REMOVE_ON_INTERRUPT& operator=(const THR_REMOVE_ON_INTERRUPT&) = delete;

private:
    int m_slot; // registry slot, -1 when the registry was full or the path too long
};

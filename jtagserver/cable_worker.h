// The thread of one cable. Everything that reaches a cable (scans, chain scans, sending
// queued cycles, starting and stopping a recording) may wait for the cable server for a
// long time: a scan of 2^28 cycles takes seconds. The server's loop therefore hands each
// such job to the cable's own thread and goes on serving the other clients and cables;
// the thread runs one job at a time and says that it ended by adding to an eventfd that
// every cable's thread shares and the server's loop polls. While a job runs, the server
// touches neither the cable nor its backend; once finished() is true the job's effects
// are visible to it (release/acquire).
//
// After a job the thread busy-polls for the next one for spin_us (yielding the
// processor between tries, tpc_wire_spin_pause) before it sleeps: a client's register
// read is a chain of short scans, and waking a sleeping thread costs more than a scan.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace khjtag {

class CABLE;

class CABLE_WORKER {
public:
    // `done_fd`: the eventfd told after every job; `spin_us`: busy-wait for the next job.
    CABLE_WORKER(CABLE& cable, int done_fd, uint32_t spin_us);
    // Waits for the running job, then ends the thread.
    ~CABLE_WORKER();
    CABLE_WORKER(const CABLE_WORKER&) = delete;
    CABLE_WORKER& operator=(const CABLE_WORKER&) = delete;

    // Runs `job` on the cable's thread; the previous job must have finished.
    void start(std::function<void(CABLE&)> job);
    // The job started last has ended.
    bool finished() const { return m_finished.load(std::memory_order_acquire); }

private:
    void run();

    CABLE& m_cable;                     // the cable the jobs work on
    const int m_done_fd;                // eventfd told after every job
    const uint32_t m_spin_us;           // busy-wait for the next job
    std::mutex m_mutex;                 // guards m_job and m_stop
    std::condition_variable m_wake;     // a job came, or the end
    std::function<void(CABLE&)> m_job;  // the job to run next
    std::atomic<bool> m_has_job{false}; // m_job holds a job not yet taken
    std::atomic<bool> m_finished{true}; // the job started last has ended
    bool m_stop = false;                // end the thread
    std::thread m_thread;               // runs the jobs (started last)
};

} // namespace khjtag

// The thread of one cable: takes a job from the server's loop, runs it on the cable,
// marks it finished and adds one to the shared eventfd. Between jobs it busy-polls the
// job flag for spin_us, then sleeps on a condition variable.
#include "cable_worker.h"

#include "tpc/tpc_wire.h"

#include <unistd.h>

#include <chrono>
#include <utility>

namespace khjtag {

CABLE_WORKER::CABLE_WORKER(CABLE& cable, int done_fd, uint32_t spin_us)
    : m_cable(cable), m_done_fd(done_fd), m_spin_us(spin_us), m_thread([this] { run(); }) {}

CABLE_WORKER::~CABLE_WORKER() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void CABLE_WORKER::start(std::function<void(CABLE&)> job) {
    m_finished.store(false, std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_job = std::move(job);
        m_has_job.store(true, std::memory_order_release);
    }
    m_wake.notify_one();
}

void CABLE_WORKER::run() {
    for (;;) {
        const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(m_spin_us);
        while (!m_has_job.load(std::memory_order_acquire) && tpc_wire_spin_pause(spin_end)) {
        }
        std::function<void(CABLE&)> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_has_job.load(std::memory_order_relaxed) || m_stop; });
            if (!m_has_job.load(std::memory_order_relaxed)) {
                return; // stopped, no job left
            }
            job = std::move(m_job);
            m_job = nullptr;
            m_has_job.store(false, std::memory_order_relaxed);
        }
        job(m_cable);
        job = nullptr; // what the job holds goes before the server hears of its end
        m_finished.store(true, std::memory_order_release);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t told = write(m_done_fd, &one, sizeof one);
    }
}

} // namespace khjtag

#pragma once

// A few threads, shared by every device of the process, that seal and open
// the data plane's messages in batches. One stream's packets would otherwise
// be sealed by one thread and opened by another, and a fast path tops out
// near one core's worth of AEAD. The order of each peer's packets is kept by
// the device's lanes, not here: jobs run in any order on any worker.
//
// The threads start with the first job and stay for the process (like
// lwIP's one thread); a job holds what it needs alive itself.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace gossway {

class CryptoWorkers {
public:
    // Messages a job takes at once: enough to pay for a wake-up, few enough
    // that one TSO run (about 50 segments) still spreads over two workers.
    static constexpr size_t JobSize = 32;

    // The process's workers: one fewer than the processor's threads, at
    // most 4 (the tunnel's own reader and writer threads, the namespace's
    // TCP and the programs at both ends need the rest); none on one core.
    // GOSSWAY_CRYPTO_WORKERS=N sets the number (0: every batch is sealed
    // and opened where it was sent or received, as benchmarks compare).
    static CryptoWorkers &shared();

    explicit CryptoWorkers(size_t threads);
    CryptoWorkers(const CryptoWorkers &) = delete;
    CryptoWorkers &operator=(const CryptoWorkers &) = delete;

    size_t size() const { return m_threads; }
    // Queues a job; false, and nothing queued, when there is no worker or
    // the queue is full: the caller runs it itself, which also holds back a
    // sender that outruns the workers.
    bool post(std::function<void()> job);

private:
    void run();

    const size_t m_threads;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    size_t m_started = 0;
    size_t m_idle = 0;
};

} // namespace gossway

#pragma once

// A few threads, shared by every device of the process, that seal and open
// the data plane's messages in batches. One stream's packets would otherwise
// be sealed by one thread and opened by another, and a fast path tops out
// near one core's worth of AEAD. The order of each peer's packets is kept by
// the device's lanes, not here: jobs run in any order on any worker.
//
// The threads start with the first job and stay for the process (like
// lwIP's one thread); a job holds what it needs alive itself.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace gossway {

class CryptoWorkers {
public:
    // Messages a job takes at once. A wake-up of another thread costs about
    // as much as sealing a few dozen messages here, and the stack behind
    // takes fewer, longer runs: a batch goes to the workers only when it
    // holds more than a couple of TSO runs, that is when the thread that
    // read it is falling behind.
    static constexpr size_t JobSize = 128;

    // The process's workers: none unless GOSSWAY_CRYPTO_WORKERS=N (at
    // most 16) or `setThreads` asks for some. Measured on a shared 8-core
    // machine (bench/link/README.md), handing batches to other threads
    // cost each end 1.5-2 s of processor time per GB more than sealing and
    // opening them where they were sent and received, and moved less: no
    // thread of the link was near a whole core, and every hand-off waited
    // for a processor of its own.
    static CryptoWorkers &shared();

    explicit CryptoWorkers(size_t threads);
    CryptoWorkers(const CryptoWorkers &) = delete;
    CryptoWorkers &operator=(const CryptoWorkers &) = delete;

    size_t size() const { return m_threads.load(std::memory_order_relaxed); }
    // Sets the number of workers (at most 16), before any traffic: a device
    // opens what it receives on the receiving thread while there are none,
    // and in its peers' lanes once there are. Those already started stay;
    // with 0, no job is taken any more.
    void setThreads(size_t threads);
    // Queues a job; false, and nothing queued, when there is no worker or
    // the queue is full: the caller runs it itself, which also holds back a
    // sender that outruns the workers.
    bool post(std::function<void()> job);

private:
    void run();

    std::mutex m_mutex;
    std::atomic<size_t> m_threads{0};
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    size_t m_started = 0;
    size_t m_idle = 0;
};

} // namespace gossway

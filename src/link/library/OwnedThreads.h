#pragma once

// Threads a part starts for jobs that block (a flow's handler, a drain) and
// joins when it closes (`joinAll`), so nothing of the part runs on after
// that. Two kinds are joined by a process-wide joiner thread instead, as
// soon as their jobs have returned: those that finished while the part was
// open (found as new ones start, perhaps under the caller's locks, which a
// thread's exit may want), and one whose own job closes its owner (a
// handler that closes the stack it came from), since no thread can join
// itself.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace gossway {

class OwnedThreads {
public:
    OwnedThreads() = default;
    ~OwnedThreads() { joinAll(); }
    OwnedThreads(const OwnedThreads &) = delete;
    OwnedThreads &operator=(const OwnedThreads &) = delete;

    // Runs `job` on a thread of its own, named `name` (at most 15
    // characters); false once joinAll has run, and the job is not run.
    bool spawn(std::string name, std::function<void()> job);
    // Starts nothing more and waits for every job running. The jobs must be
    // made to return first (their streams closed).
    void joinAll();
    // Jobs not yet returned.
    size_t running() const;

    // Joins `thread` on another thread once its job has returned; for the
    // thread that runs its owner's close.
    static void joinLater(std::thread thread);

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Entry> finishedLocked();

    mutable std::mutex m_mu;
    std::list<Entry> m_threads;
    bool m_stopped = false;
};

} // namespace gossway

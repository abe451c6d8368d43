#include "link/library/OwnedThreads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <vector>

namespace gossway {

namespace {

// The process-wide joiner: one thread, started on first use, that joins the
// threads handed to it. Each of them is on its way out (its job has
// returned, or is closing its owner), so a join here is short. It is never
// destroyed, so that parts closed by static destructors at exit can still
// hand it their threads; the exit ends its thread.
class Joiner {
public:
    static Joiner &instance()
    {
        static Joiner *j = new Joiner;
        return *j;
    }

    void add(std::thread t)
    {
        std::lock_guard lock(m_mu);
        m_queue.push_back(std::move(t));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_cv.notify_one();
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "gw-joiner");
        std::unique_lock lock(m_mu);
        for (;;) {
            m_cv.wait(lock, [this] { return !m_queue.empty(); });
            std::vector<std::thread> batch;
            batch.swap(m_queue);
            lock.unlock();
            for (auto &t : batch)
                if (t.joinable())
                    t.join();
            lock.lock();
        }
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::thread> m_queue;
    std::thread m_thread;
};

} // namespace

void OwnedThreads::joinLater(std::thread thread)
{
    if (thread.joinable())
        Joiner::instance().add(std::move(thread));
}

std::list<OwnedThreads::Entry> OwnedThreads::finishedLocked()
{
    std::list<Entry> finished;
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        auto next = std::next(it);
        if (it->done->load())
            finished.splice(finished.end(), m_threads, it);
        it = next;
    }
    return finished;
}

bool OwnedThreads::spawn(std::string name, std::function<void()> job)
{
    std::unique_lock lock(m_mu);
    if (m_stopped)
        return false;
    // Threads whose jobs have returned are joined by the joiner: this may
    // run under its caller's locks, which a thread's exit (its thread-local
    // clean-up) might want.
    std::list<Entry> finished = finishedLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([name = std::move(name), job = std::move(job), done]() mutable {
        if (!name.empty())
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        job();
        // The job's captures go before the thread counts as finished.
        job = nullptr;
        done->store(true);
    });
    m_threads.push_back(Entry{std::move(t), std::move(done)});
    lock.unlock();
    for (auto &e : finished)
        joinLater(std::move(e.thread));
    return true;
}

void OwnedThreads::joinAll()
{
    std::list<Entry> threads;
    {
        std::lock_guard lock(m_mu);
        m_stopped = true;
        threads.swap(m_threads);
    }
    for (auto &e : threads) {
        if (!e.thread.joinable())
            continue;
        if (e.thread.get_id() == std::this_thread::get_id())
            joinLater(std::move(e.thread));
        else
            e.thread.join();
    }
}

size_t OwnedThreads::running() const
{
    std::lock_guard lock(m_mu);
    size_t n = 0;
    for (const auto &e : m_threads)
        n += e.done->load() ? 0 : 1;
    return n;
}

} // namespace gossway

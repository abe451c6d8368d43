#include "link/library/CryptoWorkers.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace gossway {

namespace {
// Jobs waiting at most: few enough that a sender that outruns the
// workers soon seals its own.
constexpr size_t MaxQueued = 8;
} // namespace

CryptoWorkers &CryptoWorkers::shared()
{
    // Never destroyed: a worker may still be running a job at exit.
    static CryptoWorkers *workers = [] {
        size_t n = 0;
        if (const char *env = std::getenv("GOSSWAY_CRYPTO_WORKERS"); env && *env)
            n = size_t(std::strtoul(env, nullptr, 10));
        return new CryptoWorkers(n);
    }();
    return *workers;
}

CryptoWorkers::CryptoWorkers(size_t threads) { setThreads(threads); }

void CryptoWorkers::setThreads(size_t threads)
{
    m_threads.store(std::min<size_t>(16, threads));
}

bool CryptoWorkers::post(std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    if (m_threads.load() == 0 || m_jobs.size() >= MaxQueued)
        return false;
    m_jobs.push_back(std::move(job));
    if (m_idle > 0) {
        lock.unlock();
        m_cv.notify_one();
    } else if (m_started < m_threads.load()) {
        ++m_started;
        lock.unlock();
        std::thread([this] {
            pthread_setname_np(pthread_self(), "gw-crypto");
            run();
        }).detach();
    }
    return true;
}

void CryptoWorkers::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            ++m_idle;
            m_cv.wait(lock, [this] { return !m_jobs.empty(); });
            --m_idle;
        }
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what it held goes before the next wait
        lock.lock();
    }
}

} // namespace gossway

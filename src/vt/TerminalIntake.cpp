#include "vt/TerminalIntake.h"

#include "vt/TerminalCore.h"

#include "core/CpuQuota.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <ctime>
#include <malloc.h>
#include <pthread.h>

namespace kestrow {

namespace {

// What one hold of the lock parses: a few milliseconds of the densest output
// (short lines scroll every two bytes).
constexpr qsizetype kPiece = 16 << 10;

constexpr qsizetype kInlineBytes = 1024;

// Where the next piece ends: at kPiece, or before an escape sequence that
// starts shortly before it. The engine holds a sequence left open at the
// end of a feed and parses it again joined to the next, which costs a copy
// of the next piece.
qsizetype pieceLength(QByteArrayView bytes)
{
    if (bytes.size() <= kPiece)
        return bytes.size();
    constexpr qsizetype kLongestSequence = 256;
    const QByteArrayView tail = bytes.sliced(kPiece - kLongestSequence, kLongestSequence);
    const qsizetype esc = tail.lastIndexOf('\x1b');
    return esc >= 0 ? kPiece - kLongestSequence + esc : kPiece;
}

// What every reader of the process shares.
struct SharedBudget {
    std::mutex mutex;
    QuotaBudget budget;
};

SharedBudget &sharedBudget()
{
    static SharedBudget shared;
    return shared;
}

qint64 nowNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Waits while the process is over its share of a CPU quota.
void keepWithinQuota(bool userWaits)
{
    SharedBudget &shared = sharedBudget();
    qint64 pause = 0;
    {
        std::lock_guard lock(shared.mutex);
        pause = shared.budget.pauseNs(nowNs(CLOCK_MONOTONIC), nowNs(CLOCK_PROCESS_CPUTIME_ID), cpu_quota::current(),
                                      userWaits);
    }
    if (pause > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(pause));
}

} // namespace

qint64 QuotaBudget::pauseNs(qint64 wallNs, qint64 processCpuNs, std::optional<double> quota, bool userWaits)
{
    if (!quota || *quota >= 1.0 || *quota <= 0) {
        m_lastWall = -1;
        return 0;
    }
    const double rate = (userWaits ? kUserWaitsShare : kShare) * *quota; // CPU ns per wall ns
    if (m_lastWall < 0) {
        m_tokens = double(kBurstNs);
    } else {
        m_tokens = std::min(double(kBurstNs),
                            m_tokens + double(wallNs - m_lastWall) * rate - double(processCpuNs - m_lastCpu));
    }
    m_lastWall = wallNs;
    m_lastCpu = processCpuNs;
    if (m_tokens >= 0)
        return 0;
    return std::min(kLongestPauseNs, qint64(-m_tokens / rate));
}

void TerminalFeed::trimAfterFlood(qsizetype &parsedSinceTrim)
{
    // A flood leaves the heap full of freed buffers (chunks and lines in
    // transit) that malloc keeps for reuse; they go back to the system once
    // the output has been quiet for a while.
    if (parsedSinceTrim >= kFloodBytes)
        malloc_trim(0);
    parsedSinceTrim = 0;
}

TerminalFeed::TerminalFeed(TerminalCore *core, std::function<void(qsizetype)> parsed)
    : m_core(core), m_parsed(std::move(parsed))
{
}

bool TerminalFeed::feed(QByteArrayView bytes, bool onlyIfFree)
{
    for (bool first = true; !bytes.isEmpty(); first = false) {
        const QByteArrayView piece = bytes.first(pieceLength(bytes));
        {
            std::unique_lock lock(m_mutex, std::defer_lock);
            if (first && onlyIfFree) {
                if (!lock.try_lock())
                    return false;
            } else {
                lock.lock();
            }
            if (!m_core)
                return true;
            m_core->feed(piece);
            if (m_parsed)
                m_parsed(piece.size());
        }
        bytes = bytes.sliced(piece.size());
        keepWithinQuota(nowNs(CLOCK_MONOTONIC) < m_userWaitsUntilNs.load(std::memory_order_relaxed));
    }
    return true;
}

void TerminalFeed::userInput()
{
    m_userWaitsUntilNs.store(nowNs(CLOCK_MONOTONIC) + std::chrono::nanoseconds(kUserWaits).count(),
                             std::memory_order_relaxed);
}

void TerminalFeed::detach()
{
    std::lock_guard lock(m_mutex);
    m_core = nullptr;
    m_parsed = {};
}

struct TerminalIntake::State {
    std::shared_ptr<TerminalFeed> feed;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable room; // for sink()s waiting
    struct Chunk {
        QByteArray bytes;
        std::shared_ptr<const Unwrap> unwrap;
    };
    std::deque<Chunk> chunks;
    qsizetype queued = 0;
    bool stopped = false;
    bool roomPosted = false;
    bool roomWanted = false; // a reader on the main thread waits for room
    bool parsing = false;    // a chunk is being parsed (in order, one at a time)
    // Main thread only.
    std::vector<std::coroutine_handle<>> waiters;

    void resumeWaiters()
    {
        for (auto h : std::exchange(waiters, {}))
            h.resume();
    }
    // Resumes the waiters on the main thread's next turn (they may end the
    // intake, and the poster may be holding its lock).
    static void postResume(const std::shared_ptr<State> &state)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [state] {
            {
                std::lock_guard lock(state->mutex);
                state->roomPosted = false;
                state->roomWanted = false;
            }
            state->resumeWaiters();
        }, Qt::QueuedConnection);
    }
};

TerminalIntake::TerminalIntake(std::shared_ptr<TerminalFeed> feed) : m_state(std::make_shared<State>())
{
    m_state->feed = std::move(feed);
    m_thread = std::thread([state = m_state] {
        pthread_setname_np(pthread_self(), "terminal intake");
        qsizetype parsedSinceTrim = 0;
        for (;;) {
            State::Chunk chunk;
            {
                std::unique_lock lock(state->mutex);
                auto ready = [&] { return state->stopped || (!state->chunks.empty() && !state->parsing); };
                if (!state->wake.wait_for(lock, TerminalFeed::kQuietBeforeTrim, ready)) {
                    lock.unlock();
                    TerminalFeed::trimAfterFlood(parsedSinceTrim);
                    lock.lock();
                    state->wake.wait(lock, ready);
                }
                if (state->stopped)
                    return;
                chunk = std::move(state->chunks.front());
                state->chunks.pop_front();
                state->parsing = true;
            }
            if (chunk.unwrap)
                (*chunk.unwrap)(chunk.bytes, [&](QByteArrayView bytes) { state->feed->feed(bytes); });
            else
                state->feed->feed(chunk.bytes);
            parsedSinceTrim += chunk.bytes.size();
            std::unique_lock lock(state->mutex);
            state->parsing = false;
            state->queued -= chunk.bytes.size();
            if (state->queued < kLowWater)
                state->room.notify_all();
            if (state->queued < kLowWater && state->roomWanted && !state->roomPosted) {
                state->roomPosted = true;
                lock.unlock();
                State::postResume(state);
            }
        }
    });
}

TerminalIntake::~TerminalIntake()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        m_state->chunks.clear();
    }
    m_state->wake.notify_all();
    m_state->room.notify_all();
    m_thread.join();
    State::postResume(m_state);
}

bool TerminalIntake::push(QByteArray bytes, std::shared_ptr<const Unwrap> unwrap)
{
    if (bytes.isEmpty())
        return hasRoom();
    std::unique_lock lock(m_state->mutex);
    if (m_state->stopped)
        return true;
    m_state->queued += bytes.size();
    m_state->chunks.push_back({std::move(bytes), std::move(unwrap)});
    const bool room = m_state->queued < kHighWater;
    lock.unlock();
    m_state->wake.notify_one();
    return room;
}

std::function<void(QByteArrayView)> TerminalIntake::sink() const
{
    return [state = m_state](QByteArrayView bytes) {
        std::unique_lock lock(state->mutex);
        if (state->queued >= kHighWater)
            state->room.wait(lock, [&] { return state->stopped || state->queued < kLowWater; });
        if (state->stopped)
            return;
        // Nothing waits and the engine is free: parsed here at once, a hop
        // (a thread's wake-up) sooner; an echo is on the screen that much
        // earlier. Else queued, so a paint never holds the program back.
        if (bytes.size() <= kInlineBytes && state->chunks.empty() && !state->parsing) {
            state->parsing = true;
            lock.unlock();
            const bool parsed = state->feed->feed(bytes, true);
            lock.lock();
            state->parsing = false;
            if (parsed) {
                lock.unlock();
                state->wake.notify_one();
                return;
            }
        }
        state->queued += bytes.size();
        state->chunks.push_back({bytes.toByteArray(), {}});
        lock.unlock();
        state->wake.notify_one();
    };
}

bool TerminalIntake::hasRoom() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->stopped || m_state->queued < kHighWater;
}

bool TerminalIntake::Room::await_ready() const
{
    std::lock_guard lock(state->mutex);
    return state->stopped || state->queued < kLowWater;
}

void TerminalIntake::Room::await_suspend(std::coroutine_handle<> h) const
{
    state->waiters.push_back(h);
    std::lock_guard lock(state->mutex);
    state->roomWanted = true;
    // Room may have come between the check and now.
    if ((state->stopped || state->queued < kLowWater) && !state->roomPosted) {
        state->roomPosted = true;
        State::postResume(state);
    }
}

} // namespace kestrow

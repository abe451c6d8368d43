#pragma once

// Shared between one channel's worker side and its main-thread façade.

#include "ssh/client/MainThread.h"
#include "ssh/client/SshError.h"
#include "ssh/client/SshTypes.h"

#include <QElapsedTimer>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace kestrow::ssh {

class SshWorker;

namespace detail {

// Bytes queued for the main thread above this make the worker stop reading
// the channel, so the SSH window closes and the peer waits; below the low mark
// reading resumes.
constexpr qsizetype kHighWater = 8 << 20;
constexpr qsizetype kLowWater = 2 << 20;
// The same marks for a channel whose output goes to a terminal on the screen
// (ChannelSpec::terminal): a flood waits at the peer, where Ctrl+C discards
// it, and another channel's packets on the connection queue behind little.
// Small, as the terminal's own parser queue follows it: everything queued
// here is parsed (on half a CPU, at a few MB/s) before Ctrl+C's prompt shows.
constexpr qsizetype kTerminalHighWater = 64 << 10;
constexpr qsizetype kTerminalLowWater = 16 << 10;
// Pieces that arrive while the reader is behind join the last chunk up to
// this size, so a busy reader takes fewer, larger chunks.
constexpr qsizetype kCoalesce = 256 << 10;

struct ChannelState : std::enable_shared_from_this<ChannelState> {
    std::uint64_t id = 0;
    std::weak_ptr<SshWorker> worker;

    std::mutex mutex;
    std::deque<ChannelChunk> chunks;
    qsizetype frontTaken = 0; // bytes of the first chunk already read
    qsizetype queued = 0;
    // Set before the worker first sees the channel.
    qsizetype highWater = kHighWater;
    qsizetype lowWater = kLowWater;
    // Its output goes to a terminal on the screen (ChannelSpec::terminal).
    bool terminal = false;
    bool ended = false;
    std::optional<SshError> error;
    std::optional<int> exitStatus;
    bool wakePosted = false;
    std::atomic<bool> throttled{false};
    // A connected local socket the worker itself relays the channel to and
    // from (a port forward's connection): its bytes never wait for the main
    // thread, which is woken only for the end. Owned here: the worker closes
    // it at the end, or it goes with the state.
    int relayFd = -1;

    std::coroutine_handle<> waiter; // main thread only
    // Main thread only: since the reader last waited (for output or a turn).
    QElapsedTimer running;
    // The last reference may go on either thread; the lock orders the
    // teardown after the other thread's last use.
    ~ChannelState()
    {
        std::lock_guard lock(mutex);
        if (relayFd >= 0)
            ::close(relayFd);
    }

    // Worker side, at a relayed channel's end.
    void closeRelay()
    {
        std::lock_guard lock(mutex);
        if (relayFd >= 0)
            ::close(relayFd);
        relayFd = -1;
    }

    qsizetype queuedBytes()
    {
        std::lock_guard lock(mutex);
        return queued;
    }

    // Worker side.
    void push(ChannelChunk chunk)
    {
        std::unique_lock lock(mutex);
        queued += chunk.data.size();
        chunks.push_back(std::move(chunk));
        wakeLocked();
    }
    // As push, but the reader is not woken until wake(): the worker wakes
    // it once per pass, however many pieces the pass took.
    void append(const char *data, qsizetype size, bool isStderr)
    {
        std::lock_guard lock(mutex);
        queued += size;
        if (!chunks.empty() && chunks.back().isStderr == isStderr && chunks.back().data.size() + size <= kCoalesce) {
            QByteArray &last = chunks.back().data;
            if (last.capacity() < last.size() + size)
                last.reserve(kCoalesce);
            last.append(data, size);
        } else {
            chunks.push_back({QByteArray(data, size), isStderr});
        }
    }
    void wake()
    {
        std::lock_guard lock(mutex);
        wakeLocked();
    }
    void finish(std::optional<SshError> failure, std::optional<int> status)
    {
        std::unique_lock lock(mutex);
        if (ended)
            return;
        ended = true;
        error = std::move(failure);
        exitStatus = status;
        wakeLocked();
    }

private:
    void wakeLocked()
    {
        // A relayed channel's data is the worker's own to take.
        if (wakePosted || (relayFd >= 0 && !ended))
            return;
        wakePosted = true;
        postToMain([self = shared_from_this()] {
            {
                std::lock_guard lock(self->mutex);
                self->wakePosted = false;
            }
            if (auto h = std::exchange(self->waiter, {}))
                h.resume();
        });
    }
};

} // namespace detail
} // namespace kestrow::ssh

#pragma once

#include "core/Result.h"
#include "ssh/client/CoroutineCompare.h"

#include <QByteArray>
#include <QCoroTask>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>

namespace kestrow {

// An unbounded stream of byte arrays on the main thread: a producer yields
// chunks and then finishes or fails it; one consumer awaits `next()`, which
// gives each chunk in order, then none at the end or the error.
class ByteStream {
public:
    ByteStream() = default;
    ByteStream(const ByteStream &) = delete;
    ByteStream &operator=(const ByteStream &) = delete;

    void yield(QByteArray chunk)
    {
        if (m_ended)
            return;
        m_chunks.push_back(std::move(chunk));
        resume();
    }
    void finish(std::optional<Error> failure = std::nullopt)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_error = std::move(failure);
        resume();
        if (auto h = std::exchange(m_producer, {}))
            h.resume();
    }
    bool isFinished() const { return m_ended; }

    // The consumer holds the producer back while it is behind (a terminal
    // still parsing): a producer that awaits room() takes no more meanwhile,
    // so the rest waits at the source. Ending the stream lets it go on.
    void setHeld(bool held)
    {
        m_held = held;
        if (!held)
            if (auto h = std::exchange(m_producer, {}))
                h.resume();
    }
    struct Room {
        ByteStream *stream;
        bool await_ready() const noexcept { return !stream->m_held || stream->m_ended; }
        void await_suspend(std::coroutine_handle<> h) const noexcept { stream->m_producer = h; }
        void await_resume() const noexcept {}
    };
    Room room() { return Room{this}; }

    QCoro::Task<Result<std::optional<QByteArray>>> next()
    {
        for (;;) {
            if (!m_chunks.empty()) {
                QByteArray chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
                co_return std::optional<QByteArray>(std::move(chunk));
            }
            if (m_ended) {
                if (m_error)
                    co_return std::unexpected(*m_error);
                co_return std::optional<QByteArray>();
            }
            co_await Wait{this};
        }
    }

private:
    struct Wait {
        ByteStream *stream;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const noexcept { stream->m_waiter = h; }
        void await_resume() const noexcept {}
    };
    void resume()
    {
        if (auto h = std::exchange(m_waiter, {}))
            h.resume();
    }

    std::deque<QByteArray> m_chunks;
    bool m_ended = false;
    std::optional<Error> m_error;
    std::coroutine_handle<> m_waiter;
    bool m_held = false;
    std::coroutine_handle<> m_producer;
};

// The standard-input writer of a long-running command: `write` returns once
// the bytes have been handed to the command's input.
struct DuplexStdin {
    std::function<QCoro::Task<Result<>>(QByteArray)> write;
};

// The caller's part of a duplex command: it reads the command's standard
// output and writes its input; the command is closed when it returns.
using DuplexBody = std::function<QCoro::Task<Result<>>(std::shared_ptr<ByteStream> output, DuplexStdin input)>;

} // namespace kestrow

#pragma once

#include "remotedesktop/Messages.h"
#include "ssh/client/SSHByteStream.h"

#include <QCoroTask>
#include <coroutine>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrow {

// The client's side of one RustDesk session over an open byte stream: an
// outbox whose writer frames queued messages and writes each batch in one
// write, and the inbound messages cut from the received bytes. It neither
// signs in nor interprets messages. Made and read on the main thread; `send`
// and `close` may come from any thread.
class RustDeskConnection {
public:
    // The largest inbound frame.
    static constexpr qint64 kMaxInboundFrame = 64 * 1024 * 1024;
    // Error codes of the inbound sequence (the stream's own errors keep theirs).
    static constexpr int kFrameTooLong = 1601;
    static constexpr int kUndecodable = 1602;

    class Outbox;

    RustDeskConnection(int port, QString targetHost, std::shared_ptr<ssh::SSHByteStream> stream);
    // Closes the outbox keeping what is queued: the writer drains it, then
    // closes the channel.
    ~RustDeskConnection();
    RustDeskConnection(const RustDeskConnection &) = delete;
    RustDeskConnection &operator=(const RustDeskConnection &) = delete;

    int port() const { return m_port; }
    const QString &targetHost() const { return m_targetHost; }
    const std::shared_ptr<ssh::SSHByteStream> &stream() const { return m_stream; }

    // Queues one message; a pointer move (mask 0) replaces a move queued last.
    // Dropped once the connection is closed.
    void send(RustDesk::Message message);
    // Closes the outbox; queued messages are written first unless dropQueued.
    void close(bool dropQueued);

    // The inbound messages, read by one task: each call gives the next
    // message, none at the end of the stream (a partial frame is dropped), or
    // fails: a frame over 64 MiB (kFrameTooLong, as soon as its header is in),
    // an undecodable frame (kUndecodable), or the stream's error.
    class Messages {
    public:
        explicit Messages(std::shared_ptr<ByteStream> inbound)
            : m_inbound(std::move(inbound)), m_frames(kMaxInboundFrame)
        {
        }
        QCoro::Task<Result<std::optional<RustDesk::Message>>> next();

    private:
        std::shared_ptr<ByteStream> m_inbound;
        RustDesk::FrameDecoder m_frames;
    };
    Messages messages() const { return Messages(m_stream->inbound); }

private:
    int m_port;
    QString m_targetHost;
    std::shared_ptr<ssh::SSHByteStream> m_stream;
    std::shared_ptr<Outbox> m_outbox;
};

class RustDeskConnection::Outbox {
public:
    void send(RustDesk::Message message);
    void close(bool dropQueued);

    // The writer's wait: the whole queue, or none once closed and drained.
    struct TakeBatch {
        Outbox *outbox;
        std::optional<std::vector<RustDesk::Message>> batch;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> h);
        std::optional<std::vector<RustDesk::Message>> await_resume() { return std::move(batch); }
    };
    TakeBatch takeBatch() { return TakeBatch{this, std::nullopt}; }

    size_t queuedForTest()
    {
        std::lock_guard lock(m_lock);
        return m_queue.size();
    }

private:
    void wake(std::coroutine_handle<> h);

    std::mutex m_lock;
    std::vector<RustDesk::Message> m_queue;
    std::coroutine_handle<> m_waiter;
    TakeBatch *m_waiterSlot = nullptr;
    bool m_closed = false;
};

} // namespace kestrow

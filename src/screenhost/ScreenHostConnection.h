#pragma once

#include "screenhost/ScreenHostContext.h"
#include "screenhost/ScreenHostSessionQueue.h"

#include <QByteArray>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

namespace kestrow {

// One viewer session's socket, on the session's queue: reassembling the
// viewer's frames, the outbox with back-pressure (65,535 bytes in flight,
// queued cursor positions coalesced, video dropped at close) and the close
// sequence (final message, half close, linger, write time-out). It reads
// only when asked, and tells its session what arrived and when the
// connection is lost; the session decides everything else.
class ScreenHostConnection {
public:
    enum class Closing { open, draining, halfClosed, closed };
    struct Outgoing {
        enum class Kind { video, position, other } kind;
        QByteArray bytes;
    };
    // Frames and bytes handed to the socket and not yet written, and queued.
    struct Backlog {
        int frames = 0;
        qint64 bytes = 0;
    };
    struct Links {
        std::function<void(RustDesk::Message)> received;
        // The connection is gone (dropped, failed or closed by the viewer): the session tears down.
        std::function<void()> lost;
        // Writes completed while open: room for more video.
        std::function<void()> drained;
        // True when reading must pause for queued input; `resume` runs once it may go on.
        std::function<bool(std::function<void()> resume)> pauseReading;
        std::function<bool()> signingIn;
    };

    ScreenHostConnection(const ScreenHostSessionQueue &queue, std::shared_ptr<ScreenHostContext> context, Links links);
    // On the queue thread, before anything arrives.
    void makeTimers();

    // Takes the accepted socket; `keeper` holds the session while the socket is open.
    // False (the connection lost and closed) when the socket cannot be taken.
    bool attach(qintptr fd, std::shared_ptr<void> keeper);
    void requestRead();
    void enqueue(const RustDesk::Message &message, Outgoing::Kind kind);
    void dropQueuedVideo();
    Backlog backlog() const;
    void beginClose();
    void finishClose();
    // The session has torn down: only final messages go out from now on.
    void tearDown();
    Closing closing() const { return m_closing; }

private:
    void readAvailable();
    void received(const QByteArray &bytes);
    void disconnected();
    void flush(bool force);
    void bytesWritten(qint64 n);
    // Drops the socket and whatever is unsent; the session may go with it.
    void closeNow();

    const ScreenHostSessionQueue &m_queue;
    std::shared_ptr<ScreenHostContext> m_context;
    Links m_links;
    RustDesk::FrameDecoder m_frames{1048576};
    QTcpSocket *m_socket = nullptr;
    QTimer *m_closeTimer = nullptr;
    QTimer *m_partialFrameTimer = nullptr; // a sign-in frame begun and not finished
    std::deque<Outgoing> m_outbox;
    std::deque<std::pair<qint64, bool>> m_writing; // bytes left of each handed-over item, and whether it is video
    qint64 m_writingBytes = 0;
    int m_writingFrames = 0;
    Closing m_closing = Closing::open;
    bool m_tornDown = false;
    bool m_readPaused = false;
    bool m_halfCloseWanted = false;
    std::shared_ptr<void> m_keeper;
};

} // namespace kestrow

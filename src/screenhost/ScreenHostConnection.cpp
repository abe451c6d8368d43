#include "screenhost/ScreenHostConnection.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kestrow {

using namespace RustDesk;

ScreenHostConnection::ScreenHostConnection(const ScreenHostSessionQueue &queue, std::shared_ptr<ScreenHostContext> context,
                                           Links links)
    : m_queue(queue), m_context(std::move(context)), m_links(std::move(links))
{
}

void ScreenHostConnection::makeTimers()
{
    m_closeTimer = m_queue.makeTimer([this] { finishClose(); });
    m_partialFrameTimer = m_queue.makeTimer([this] {
        if (m_closing == Closing::closed || !m_links.signingIn() || m_frames.bufferedBytes() == 0)
            return;
        qCInfo(lcScreenHost, "Screen Sharing: dropping a connection that left a sign-in frame half sent");
        m_links.lost();
        finishClose();
    });
}

bool ScreenHostConnection::attach(qintptr fd, std::shared_ptr<void> keeper)
{
    m_keeper = std::move(keeper);
    m_socket = new QTcpSocket(m_queue.object);
    if (!m_socket->setSocketDescriptor(fd)) {
        ::close(int(fd));
        m_links.lost();
        m_closing = Closing::closed;
        m_keeper.reset();
        return false;
    }
    // Bounded buffering: a viewer that sends faster than we read is held back by TCP.
    m_socket->setReadBufferSize(256 * 1024);
    QObject *q = m_queue.object;
    const auto life = m_queue.owner;
    QObject::connect(m_socket, &QTcpSocket::readyRead, q, [life, this] {
        if (auto keep = life.lock())
            readAvailable();
    });
    QObject::connect(m_socket, &QTcpSocket::bytesWritten, q, [life, this](qint64 n) {
        if (auto keep = life.lock())
            bytesWritten(n);
    });
    QObject::connect(m_socket, &QTcpSocket::disconnected, q, [life, this] {
        if (auto keep = life.lock())
            disconnected();
    });
    QObject::connect(m_socket, &QTcpSocket::errorOccurred, q, [life, this](QAbstractSocket::SocketError e) {
        if (auto keep = life.lock(); keep && e != QAbstractSocket::RemoteHostClosedError)
            disconnected();
    });
    return true;
}

// ---- Reading ----

void ScreenHostConnection::requestRead()
{
    if (m_socket && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(
            m_queue.object,
            [life = m_queue.owner, this] {
                if (auto keep = life.lock())
                    readAvailable();
            },
            Qt::QueuedConnection);
}

void ScreenHostConnection::readAvailable()
{
    if (!m_socket || m_readPaused || m_closing == Closing::closed)
        return;
    const QByteArray bytes = m_socket->read(64 * 1024);
    if (bytes.isEmpty())
        return;
    received(bytes);
}

void ScreenHostConnection::received(const QByteArray &bytes)
{
    if (m_closing == Closing::open) {
        m_frames.append(bytes);
        while (m_closing == Closing::open) {
            auto frame = m_frames.next();
            QString problem;
            if (!frame) {
                problem = QStringLiteral("a frame of %1 bytes").arg(frame.error().length);
            } else if (!*frame) {
                break;
            } else if (auto message = Message::decode(**frame); !message) {
                problem = QStringLiteral("a message that does not decode");
            } else {
                m_links.received(std::move(*message));
                continue;
            }
            qCInfo(lcScreenHost, "Screen Sharing: dropping a connection that sent %s", qPrintable(problem));
            m_links.lost();
            finishClose();
            return;
        }
        // A frame begun while signing in must be finished soon: one held
        // half sent would keep a sign-in place for the whole sign-in time.
        if (m_partialFrameTimer) {
            if (m_closing == Closing::open && m_links.signingIn() && m_frames.bufferedBytes() > 0) {
                if (!m_partialFrameTimer->isActive())
                    schedule(m_partialFrameTimer, m_context->environment.limits.partialFrame);
            } else {
                m_partialFrameTimer->stop();
            }
        }
    }
    if (m_links.pauseReading([queue = m_queue, this] {
            queue.hop([this] {
                m_readPaused = false;
                if (m_closing != Closing::closed)
                    readAvailable();
            });
        })) {
        m_readPaused = true;
        return;
    }
    if (m_closing != Closing::closed)
        requestRead();
}

void ScreenHostConnection::disconnected()
{
    m_links.lost();
    closeNow();
}

// ---- Writing ----

void ScreenHostConnection::enqueue(const Message &message, Outgoing::Kind kind)
{
    if (m_tornDown && kind != Outgoing::Kind::other)
        return;
    if (m_closing != Closing::open)
        return;
    QByteArray payload = message.encode();
    QByteArray bytes;
    if (!appendFrameHeader(bytes, payload.size()))
        return;
    bytes.append(payload);
    if (kind == Outgoing::Kind::position)
        std::erase_if(m_outbox, [](const Outgoing &o) { return o.kind == Outgoing::Kind::position; });
    m_outbox.push_back({kind, std::move(bytes)});
    flush(false);
}

void ScreenHostConnection::flush(bool force)
{
    if (!m_socket)
        return;
    while (!m_outbox.empty()) {
        if (!force && m_writingBytes > 65535)
            break;
        Outgoing item = std::move(m_outbox.front());
        m_outbox.pop_front();
        const bool video = item.kind == Outgoing::Kind::video;
        m_writingBytes += item.bytes.size();
        if (video)
            ++m_writingFrames;
        m_writing.push_back({item.bytes.size(), video});
        if (m_socket->write(item.bytes) != item.bytes.size()) {
            m_links.lost();
            finishClose();
            return;
        }
    }
}

void ScreenHostConnection::dropQueuedVideo()
{
    std::erase_if(m_outbox, [](const Outgoing &o) { return o.kind == Outgoing::Kind::video; });
}

ScreenHostConnection::Backlog ScreenHostConnection::backlog() const
{
    Backlog b{m_writingFrames, m_writingBytes};
    for (const auto &o : m_outbox) {
        b.frames += o.kind == Outgoing::Kind::video;
        b.bytes += o.bytes.size();
    }
    return b;
}

void ScreenHostConnection::bytesWritten(qint64 n)
{
    while (n > 0 && !m_writing.empty()) {
        auto &[left, video] = m_writing.front();
        const qint64 take = std::min(n, left);
        left -= take;
        n -= take;
        m_writingBytes -= take;
        if (left == 0) {
            if (video)
                --m_writingFrames;
            m_writing.pop_front();
        }
    }
    if (m_closing == Closing::draining && m_halfCloseWanted && m_socket && m_socket->bytesToWrite() == 0) {
        m_halfCloseWanted = false;
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        m_closing = Closing::halfClosed;
        schedule(m_closeTimer, m_context->environment.closeLinger);
        return;
    }
    if (m_closing == Closing::open) {
        flush(false);
        m_links.drained();
    }
}

// ---- Closing ----

void ScreenHostConnection::beginClose()
{
    if (m_closing != Closing::open)
        return;
    m_closing = Closing::draining;
    dropQueuedVideo();
    flush(true);
    schedule(m_closeTimer, m_context->environment.closeWriteTimeout);
    if (!m_socket)
        return;
    if (m_socket->bytesToWrite() == 0) {
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        m_closing = Closing::halfClosed;
        schedule(m_closeTimer, m_context->environment.closeLinger);
    } else {
        m_halfCloseWanted = true; // once the last bytes are out
    }
}

void ScreenHostConnection::finishClose()
{
    if (m_closing != Closing::closed)
        closeNow();
}

void ScreenHostConnection::closeNow()
{
    m_closing = Closing::closed;
    if (m_closeTimer)
        m_closeTimer->stop();
    m_outbox.clear();
    if (m_socket) {
        m_socket->disconnect(m_queue.object);
        m_socket->abort();
    }
    m_keeper.reset();
}

void ScreenHostConnection::tearDown()
{
    m_tornDown = true;
    if (m_partialFrameTimer)
        m_partialFrameTimer->stop();
}

} // namespace kestrow

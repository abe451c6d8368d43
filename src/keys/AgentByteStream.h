#pragma once

#include <QByteArray>
#include <QObject>

namespace kestrow {

// One agent channel as the agent sees it: bytes in, bytes out, close. The
// SSH layer adapts its incoming agent channels to this; tests use a pipe in
// memory. Lives on the main thread; `received` delivers bytes in order.
class AgentByteStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Queues bytes for the peer; a failed write is the stream's own concern.
    virtual void write(const QByteArray &bytes) = 0;
    // Closes both directions; `closed` follows.
    virtual void close() = 0;

signals:
    void received(const QByteArray &bytes);
    // The channel ended, by either side.
    void closed();
};

} // namespace kestrow

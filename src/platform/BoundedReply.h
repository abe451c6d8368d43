#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>

namespace kestrow {

// Collects a network reply's body as it arrives, up to `limit` bytes; a body
// that passes it aborts the reply, so a server can never make the app hold
// more than that (an endless answer included). Create it right after the
// request is sent and keep it until the reply has finished.
class BoundedReply {
public:
    BoundedReply(QNetworkReply *reply, qint64 limit) : m_reply(reply), m_limit(limit)
    {
        m_connection = QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] { take(); });
    }
    ~BoundedReply() { QObject::disconnect(m_connection); }
    BoundedReply(const BoundedReply &) = delete;
    BoundedReply &operator=(const BoundedReply &) = delete;

    // Whether the body passed the limit (the reply was then aborted).
    bool tooLarge() const { return m_tooLarge; }
    // The whole body once the reply has finished; empty when it was too large.
    QByteArray body()
    {
        take();
        return m_tooLarge ? QByteArray() : m_body;
    }

private:
    void take()
    {
        if (m_tooLarge)
            return;
        m_body += m_reply->read(m_limit + 1 - m_body.size());
        if (m_body.size() > m_limit) {
            m_tooLarge = true;
            m_body.clear();
            m_reply->abort();
        }
    }

    QNetworkReply *m_reply;
    qint64 m_limit;
    QByteArray m_body;
    bool m_tooLarge = false;
    QMetaObject::Connection m_connection;
};

} // namespace kestrow

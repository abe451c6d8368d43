#pragma once

// Serves an AgentForwardingService on a Unix socket, one agent channel per
// connection, so OpenSSH's own tools (ssh-add, ssh-keygen) and the benchmark
// can talk to our agent without an SSH session in between. Tests only.

#include "keys/AgentByteStream.h"
#include "keys/AgentChannelHandler.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace kestrow::test {

class LocalSocketAgentStream : public AgentByteStream {
public:
    explicit LocalSocketAgentStream(QLocalSocket *socket) : m_socket(socket)
    {
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, [this] { emit received(m_socket->readAll()); });
        connect(socket, &QLocalSocket::disconnected, this, [this] {
            emit closed();
            deleteLater();
        });
    }
    void write(const QByteArray &bytes) override { m_socket->write(bytes); }
    void close() override { m_socket->disconnectFromServer(); }

private:
    QLocalSocket *m_socket;
};

class LocalAgentServer : public QObject {
public:
    LocalAgentServer(std::shared_ptr<AgentForwardingService> service, const QString &path) : m_service(std::move(service))
    {
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        m_listening = m_server.listen(path);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_server.nextPendingConnection())
                installAgentChannelHandler(new LocalSocketAgentStream(socket), m_service);
        });
    }
    bool listening() const { return m_listening; }
    QString path() const { return m_server.fullServerName(); }

private:
    std::shared_ptr<AgentForwardingService> m_service;
    QLocalServer m_server;
    bool m_listening = false;
};

} // namespace kestrow::test

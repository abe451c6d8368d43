#pragma once

#include "core/Result.h"

#include <QCoroTask>
#include <QObject>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

class QTcpServer;

namespace kestrow::webpreview {
class ForwardConnection;
}

namespace kestrow::ssh {
class SshClient;
}

namespace kestrow::webpreview {

// The sentences of forward failures.
struct PortForwardError {
    static Error channelTimeout() { return Error(QStringLiteral("The SSH server did not open the forwarding channel in time.")); }
    static Error noLocalPort() { return Error(QStringLiteral("Could not open a local port for the forward.")); }
};

// Where a web preview tab loads its pages from.
class PreviewEndpoint {
public:
    virtual ~PreviewEndpoint() = default;
    virtual QUrl url() const = 0;
    virtual bool isAlive() const = 0;
    // Never fails; a second call does nothing.
    virtual QCoro::Task<> close() = 0;
};

// A server on this computer: only its address.
class DirectEndpoint final : public PreviewEndpoint {
public:
    // An IPv6 host goes between brackets: ::1 and 5173 give http://[::1]:5173/.
    static std::shared_ptr<DirectEndpoint> create(const QString &host, int port);
    QUrl url() const override { return m_url; }
    bool isAlive() const override { return true; }
    QCoro::Task<> close() override { co_return; }

private:
    QUrl m_url;
};

// Listens on 127.0.0.1 (never on other addresses: the forward carries no
// login of its own) and relays every accepted connection through its own
// direct-tcpip channel of the session's SSH connection to the target, as
// seen from the SSH host. Both directions keep to back-pressure: nothing is
// read from the channel before the local client took the previous piece, and
// the local side stops reading while a write to the channel is under way.
class PortForward final : public QObject, public PreviewEndpoint {
    Q_OBJECT
public:
    // Binds the preferred port (when 1…65535), else any free port.
    static QCoro::Task<Result<std::shared_ptr<PortForward>>> start(std::shared_ptr<ssh::SshClient> client,
                                                                   QString targetHost, int targetPort,
                                                                   int preferredLocalPort);
    ~PortForward() override;

    int localPort() const { return m_localPort; }
    const QString &targetHost() const { return m_targetHost; }
    int targetPort() const { return m_targetPort; }
    int openConnections() const { return int(m_connections.size()); }

    QUrl url() const override;
    bool isAlive() const override { return !m_closed && !m_listenerDied; }
    // Stops listening, ends every relayed connection and returns once all
    // have ended.
    QCoro::Task<> close() override;

Q_SIGNALS:
    void drained();

private:
    PortForward(std::shared_ptr<ssh::SshClient> client, QString targetHost, int targetPort);
    void accept(qintptr descriptor);
    static QCoro::Task<void> serve(QPointer<PortForward> self, std::shared_ptr<ForwardConnection> connection);
    void finished(ForwardConnection *connection);

    std::shared_ptr<ssh::SshClient> m_client;
    QString m_targetHost;
    int m_targetPort = 0;
    int m_localPort = 0;
    QTcpServer *m_server = nullptr;
    bool m_closed = false;
    bool m_listenerDied = false;
    QHash<ForwardConnection *, std::shared_ptr<ForwardConnection>> m_connections;
};

} // namespace kestrow::webpreview

#include "webpreview/PortForward.h"

#include "ssh/client/SSHByteStream.h"
#include "ssh/client/SshClient.h"
#include "webpreview/Waiters.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QTcpServer>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow::webpreview {

namespace {
constexpr auto kChannelTimeout = std::chrono::seconds(10);

// Hands accepted sockets over as plain descriptors: the relay needs
// half-closure, which QTcpSocket does not keep.
class DescriptorServer final : public QTcpServer {
public:
    std::function<void(qintptr)> onAccept;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (onAccept)
            onAccept(descriptor);
        else
            ::close(int(descriptor));
    }
};
} // namespace

std::shared_ptr<DirectEndpoint> DirectEndpoint::create(const QString &host, int port)
{
    auto e = std::shared_ptr<DirectEndpoint>(new DirectEndpoint);
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    e->m_url = QUrl(QStringLiteral("http://%1:%2/").arg(h).arg(port));
    return e;
}

// One accepted local connection: its descriptor and, once open, the channel
// that the connection's own SSH thread relays it over.
class ForwardConnection final {
public:
    explicit ForwardConnection(int fd) : fd(fd) {}
    ~ForwardConnection() { closeSocket(); }

    void closeSocket()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // A reset, not an orderly end: the client must not take a cut reply for a whole one.
    void reset()
    {
        if (fd >= 0) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        closeSocket();
    }
    void abort()
    {
        aborted = true;
        if (channel)
            channel->close();
        reset();
    }

    int fd;
    std::shared_ptr<ssh::SshChannel> channel;
    bool aborted = false;
};

PortForward::PortForward(std::shared_ptr<ssh::SshClient> client, QString targetHost, int targetPort)
    : m_client(std::move(client)), m_targetHost(std::move(targetHost)), m_targetPort(targetPort)
{
}

PortForward::~PortForward()
{
    m_closed = true;
    const auto open = m_connections.values();
    for (const auto &c : open)
        c->abort();
}

QUrl PortForward::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_localPort));
}

QCoro::Task<Result<std::shared_ptr<PortForward>>> PortForward::start(std::shared_ptr<ssh::SshClient> client,
                                                                     QString targetHost, int targetPort,
                                                                     int preferredLocalPort)
{
    auto forward = std::shared_ptr<PortForward>(new PortForward(std::move(client), std::move(targetHost), targetPort));
    auto *server = new DescriptorServer;
    server->setParent(forward.get());
    forward->m_server = server;
    QList<quint16> candidates;
    if (preferredLocalPort >= 1 && preferredLocalPort <= 65535)
        candidates.append(quint16(preferredLocalPort));
    candidates.append(0);
    QString lastError;
    bool bound = false;
    for (quint16 port : candidates) {
        if (server->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            bound = true;
            break;
        }
        lastError = server->errorString();
    }
    if (!bound)
        co_return fail(lastError.isEmpty() ? PortForwardError::noLocalPort().message : lastError);
    forward->m_localPort = server->serverPort();
    if (forward->m_localPort == 0) {
        server->close();
        co_return std::unexpected(PortForwardError::noLocalPort());
    }
    server->onAccept = [f = forward.get()](qintptr fd) { f->accept(fd); };
    QObject::connect(server, &QTcpServer::acceptError, forward.get(), [f = forward.get()] {
        f->m_listenerDied = true;
        f->m_server->close();
    });
    co_return forward;
}

void PortForward::accept(qintptr descriptor)
{
    const int fd = int(descriptor);
    if (m_closed) {
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto connection = std::make_shared<ForwardConnection>(fd);
    m_connections.insert(connection.get(), connection);
    serve(QPointer<PortForward>(this), connection);
}

void PortForward::finished(ForwardConnection *connection)
{
    m_connections.remove(connection);
    if (m_connections.isEmpty())
        Q_EMIT drained();
}

QCoro::Task<void> PortForward::serve(QPointer<PortForward> self, std::shared_ptr<ForwardConnection> c)
{
    QByteArray origin = "127.0.0.1";
    int originPort = 0;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(c->fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
            origin = text;
            originPort = ntohs(peer.sin_port);
        }
    }
    auto client = self->m_client;
    const QByteArray host = self->m_targetHost.toUtf8();
    const quint16 port = quint16(self->m_targetPort);
    // The connection's SSH thread relays the socket (a copy of it) both
    // ways, so the bytes never wait for this thread; here only the end is
    // awaited.
    const int relayFd = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    ssh::SshResult<std::shared_ptr<ssh::SshChannel>> opened = std::unexpected(ssh::SshError::io(errno));
    if (relayFd >= 0)
        opened = co_await ssh::SSHByteStream::openRelay(client, host, port, origin, originPort, kChannelTimeout,
                                                        relayFd);
    if (!opened || c->aborted || !self || self->m_closed) {
        if (opened)
            (*opened)->close();
        c->closeSocket();
        if (self)
            self->finished(c.get());
        co_return;
    }
    c->channel = *opened;
    const ssh::SshResult<void> ended = co_await c->channel->relayEnded();
    c->channel->close();
    if (ended)
        c->closeSocket();
    else
        c->reset(); // the channel failed, or the forward was closed: no clean end for the client
    if (self)
        self->finished(c.get());
}

QCoro::Task<> PortForward::close()
{
    if (m_closed)
        co_return;
    m_closed = true;
    QPointer<PortForward> self(this);
    m_server->close();
    const auto open = m_connections.values();
    for (const auto &c : open)
        c->abort();
    while (self && !self->m_connections.isEmpty()) {
        auto drained = std::make_shared<Waiters>();
        auto connection = QObject::connect(self.data(), &PortForward::drained, [drained] { drained->wakeAll(); });
        co_await drained->wait();
        QObject::disconnect(connection);
    }
}

} // namespace kestrow::webpreview


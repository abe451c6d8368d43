#include "webpreview/PortForward.h"

#include "ssh/client/SSHByteStream.h"
#include "ssh/client/SshClient.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QSocketNotifier>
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
// The most taken from the local client in one piece for the channel.
constexpr qsizetype kLocalReadPiece = 256 * 1024;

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

// One accepted local connection: its non-blocking descriptor, its stream
// once open, and `poke`, which wakes both copies on anything that happens.
class ForwardConnection final : public QObject {
    Q_OBJECT
public:
    explicit ForwardConnection(int fd) : fd(fd), readable(fd, QSocketNotifier::Read), writable(fd, QSocketNotifier::Write)
    {
        readable.setEnabled(false);
        writable.setEnabled(false);
        connect(&readable, &QSocketNotifier::activated, this, [this] {
            readable.setEnabled(false);
            Q_EMIT poke();
        });
        connect(&writable, &QSocketNotifier::activated, this, [this] {
            writable.setEnabled(false);
            Q_EMIT poke();
        });
    }
    ~ForwardConnection() override { closeSocket(); }

    void closeSocket()
    {
        readable.setEnabled(false);
        writable.setEnabled(false);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void abort()
    {
        aborted = true;
        if (stream)
            stream->close();
        // A reset, not an orderly end: the client must not take a cut reply for a whole one.
        if (fd >= 0) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        closeSocket();
        Q_EMIT poke();
    }

    int fd;
    QSocketNotifier readable;
    QSocketNotifier writable;
    std::shared_ptr<ssh::SSHByteStream> stream;
    bool aborted = false;
    bool localGone = false;

Q_SIGNALS:
    void poke();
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

namespace {

// Channel to local client: one piece at a time, read from the channel only
// once the client took the last one. At the channel's end the client sees
// the end of the data and may still send.
QCoro::Task<void> remoteToLocal(std::shared_ptr<ForwardConnection> c)
{
    for (;;) {
        c->stream->requestRead();
        auto chunk = co_await c->stream->inbound->next();
        if (c->aborted || c->localGone)
            co_return;
        if (!chunk || !*chunk) {
            if (chunk) {
                ::shutdown(c->fd, SHUT_WR);
            } else {
                c->localGone = true; // the channel failed: the client must not see a clean end
                Q_EMIT c->poke();
            }
            co_return;
        }
        const QByteArray &data = **chunk;
        qsizetype sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(c->fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c->writable.setEnabled(true);
                co_await qCoro(c.get(), &ForwardConnection::poke);
                if (c->aborted)
                    co_return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            c->localGone = true;
            c->stream->close();
            Q_EMIT c->poke();
            co_return;
        }
    }
}

// Local client to channel: each piece written and waited for before the next
// is read, so the client's socket fills up and holds it back. Its half-close
// becomes end-of-file on the channel.
QCoro::Task<void> localToRemote(std::shared_ptr<ForwardConnection> c)
{
    QByteArray buffer(kLocalReadPiece, Qt::Uninitialized);
    for (;;) {
        if (c->aborted || c->localGone)
            co_return;
        const ssize_t n = ::recv(c->fd, buffer.data(), size_t(buffer.size()), 0);
        if (n > 0) {
            auto written = co_await c->stream->channel->writeAndFlush(QByteArray(buffer.constData(), n));
            if (!written)
                co_return;
            continue;
        }
        if (n == 0) {
            c->stream->closeOutput();
            co_return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c->readable.setEnabled(true);
            co_await qCoro(c.get(), &ForwardConnection::poke);
            continue;
        }
        c->localGone = true;
        c->stream->close();
        Q_EMIT c->poke();
        co_return;
    }
}

} // namespace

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
    auto opened = co_await ssh::SSHByteStream::open(client, host, port, origin, originPort, kChannelTimeout,
                                                    ssh::SSHByteStream::Reads::onRequest);
    if (!opened || c->aborted || !self || self->m_closed) {
        if (opened)
            (*opened)->close();
        c->closeSocket();
        if (self)
            self->finished(c.get());
        co_return;
    }
    c->stream = *opened;
    int running = 2;
    auto done = [&running, c] {
        if (--running == 0)
            Q_EMIT c->poke();
    };
    [](std::shared_ptr<ForwardConnection> c, std::function<void()> done) -> QCoro::Task<void> {
        co_await remoteToLocal(c);
        done();
    }(c, done);
    [](std::shared_ptr<ForwardConnection> c, std::function<void()> done) -> QCoro::Task<void> {
        co_await localToRemote(c);
        done();
    }(c, done);
    while (running > 0)
        co_await qCoro(c.get(), &ForwardConnection::poke);
    c->stream->close();
    if (c->localGone && c->fd >= 0) {
        linger l{1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c->closeSocket();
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
    while (self && !self->m_connections.isEmpty())
        co_await qCoro(self.data(), &PortForward::drained);
}

} // namespace kestrow::webpreview

#include "PortForward.moc"

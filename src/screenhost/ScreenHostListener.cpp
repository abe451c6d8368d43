#include "screenhost/ScreenHostListener.h"

#include "screenhost/ScreenHostContext.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow {

class ScreenHostListener::Server : public QTcpServer {
public:
    std::function<bool(qintptr)> onAccept;

protected:
    void incomingConnection(qintptr fd) override
    {
        if (!onAccept || !onAccept(fd))
            ::close(int(fd));
    }
};

QString ScreenHostListener::Error::message() const
{
    return QStringLiteral("%1: %2").arg(reason, QString::fromLocal8Bit(strerror(code)));
}

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1, backlog 32; the errno on failure.
std::expected<int, int> bindLoopback(int port, bool reuse)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected(errno);
    const int one = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 32) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(e);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0 || ntohs(bound.sin_port) == 0) {
        ::close(fd);
        return std::unexpected(EADDRNOTAVAIL);
    }
    return fd;
}

int boundPort(int fd)
{
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    return ntohs(bound.sin_port);
}

} // namespace

bool ScreenHostListener::portInUse(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true;
    const sockaddr_in a = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) {
            ::close(fd);
            return true; // no answer within a second: count it as taken
        }
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    ::close(fd);
    return err != ECONNREFUSED;
}

std::expected<std::unique_ptr<ScreenHostListener>, ScreenHostListener::Error>
ScreenHostListener::bind(std::optional<int> port, std::function<bool(qintptr)> onAccept)
{
    std::expected<int, int> fd = std::unexpected(0);
    if (port && *port >= 1 && *port <= 65535 && *port != kReservedPort) {
        fd = bindLoopback(*port, false);
        if (!fd && fd.error() == EADDRINUSE && !portInUse(*port))
            fd = bindLoopback(*port, true); // only leftovers hold it
    }
    if (!fd)
        fd = bindLoopback(0, false);
    if (!fd)
        return std::unexpected(Error{fd.error(), QStringLiteral("bind")});

    std::unique_ptr<ScreenHostListener> l(new ScreenHostListener);
    l->m_port = boundPort(*fd);
    QThread *thread = ScreenHostQueues::next();
    auto *server = new Server;
    server->onAccept = std::move(onAccept);
    server->moveToThread(thread);
    bool ok = false;
    QMetaObject::invokeMethod(
        server, [server, &ok, f = *fd] { ok = server->setSocketDescriptor(f); }, Qt::BlockingQueuedConnection);
    if (!ok) {
        ::close(*fd);
        server->deleteLater();
        return std::unexpected(Error{EBADF, QStringLiteral("listen")});
    }
    l->m_server = server;
    return l;
}

void ScreenHostListener::stop()
{
    if (!m_server)
        return;
    Server *s = std::exchange(m_server, nullptr);
    if (QThread::currentThread() == s->thread()) {
        s->close();
        s->deleteLater();
        return;
    }
    QMetaObject::invokeMethod(
        s,
        [s] {
            s->close();
            s->deleteLater();
        },
        Qt::BlockingQueuedConnection);
}

ScreenHostListener::~ScreenHostListener()
{
    if (Server *s = std::exchange(m_server, nullptr))
        QMetaObject::invokeMethod(s, [s] { s->close(); s->deleteLater(); }, Qt::QueuedConnection);
}

} // namespace kestrow

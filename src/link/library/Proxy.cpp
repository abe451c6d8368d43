#include "link/library/Proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace gossway {

namespace {

void copy(ProxyStream &from, ProxyStream &to)
{
    pthread_setname_np(pthread_self(), "gw-copy");
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = from.read(buf);
        if (!n || *n == 0)
            break;
        if (!to.write(std::span(buf).first(*n)))
            break;
    }
    to.closeWrite();
}

} // namespace

void LinkStreamConn::finish(std::chrono::milliseconds grace)
{
    // A stream whose own FIN waits for the peer's acknowledgement gets until
    // the grace time ends; every other state closes at once.
    const auto until = std::chrono::steady_clock::now() + grace;
    uint64_t seen = m_stream->hangups();
    for (;;) {
        const TcpState s = m_stream->state();
        if (s != TcpState::LastAck && s != TcpState::Closing)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (m_stream->waitHangup(seen, left))
            seen = m_stream->hangups();
    }
    m_stream->close();
}

SocketConn::~SocketConn()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<size_t> SocketConn::read(std::span<uint8_t> buffer)
{
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        return fail(errnoText(errno));
    }
}

Result<void> SocketConn::write(std::span<const uint8_t> data)
{
    while (!data.empty()) {
        const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errnoText(errno));
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

void SocketConn::closeWrite() { ::shutdown(m_fd, SHUT_WR); }

void SocketConn::close()
{
    if (!m_closed.exchange(true))
        ::shutdown(m_fd, SHUT_RDWR);
}

std::string SocketConn::peerText() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(m_fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return "?";
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

void ProxyConns(ProxyStream &a, ProxyStream &b)
{
    std::thread ab([&] { copy(a, b); });
    copy(b, a);
    ab.join();
    std::thread fa([&] { a.finish(std::chrono::seconds(5)); });
    b.finish(std::chrono::seconds(5));
    fa.join();
}

Result<std::unique_ptr<SocketConn>> dialLoopback(uint16_t port, std::chrono::milliseconds timeout)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(errnoText(errno));
    auto conn = std::make_unique<SocketConn>(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS)
            return fail("connect: " + errnoText(errno));
        pollfd p{fd, POLLOUT, 0};
        int r;
        do
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        while (r < 0 && errno == EINTR);
        if (r == 0)
            return fail("connect: i/o timeout");
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0)
            return fail("connect: " + errnoText(soError));
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return conn;
}

Result<std::unique_ptr<SocketConn>> dialUnix(const std::string &path)
{
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return fail("connect: invalid socket path");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errnoText(errno));
    auto conn = std::make_unique<SocketConn>(fd);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int r;
    do
        r = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return fail("connect: " + errnoText(errno));
    return conn;
}

} // namespace gossway

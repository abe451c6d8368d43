#include "ssh/client/TcpConnect.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrow::ssh {

std::vector<ResolvedAddress> resolveWithGetaddrinfo(const QString &host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    std::vector<ResolvedAddress> out;
    if (getaddrinfo(name.constData(), service.constData(), &hints, &list) != 0 || !list)
        return out;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        ResolvedAddress a;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
}

namespace {

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 1 << 30));
}

// One address: 0 and the socket, or the errno of the failure.
int connectOne(const ResolvedAddress &a, std::chrono::steady_clock::time_point deadline, int abortFd,
               const std::atomic<bool> *stop, int *fdOut)
{
    const int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a.address), a.length) == 0) {
        *fdOut = fd;
        return 0;
    }
    if (errno != EINPROGRESS) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    for (;;) {
        const int ms = remainingMs(deadline);
        if (ms == 0) {
            ::close(fd);
            return ETIMEDOUT;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {abortFd, POLLIN, 0}};
        const int n = ::poll(fds, abortFd >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (abortFd >= 0 && (fds[1].revents & POLLIN) && (!stop || stop->load())) {
            ::close(fd);
            return ECANCELED;
        }
        if (fds[0].revents) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ::close(fd);
                return err;
            }
            *fdOut = fd;
            return 0;
        }
    }
}

// The name lookup runs on a thread of its own so the one deadline (and a
// cancel) also bound it: getaddrinfo cannot be interrupted, and a dead DNS
// server would otherwise hold the connection far past its time. A lookup
// given up on finishes in the background and its answer is dropped.
struct Lookup {
    std::mutex mutex;
    std::vector<ResolvedAddress> addresses;
    int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Lookup()
    {
        if (doneFd >= 0)
            ::close(doneFd);
    }
};

// 0 with the addresses, ETIMEDOUT past the deadline, ECANCELED on abort.
int resolveWithin(const QString &host, int port, const Resolver &resolver,
                  std::chrono::steady_clock::time_point deadline, int abortFd, const std::atomic<bool> *stop,
                  std::vector<ResolvedAddress> *out)
{
    auto lookup = std::make_shared<Lookup>();
    if (lookup->doneFd < 0)
        return errno;
    Resolver resolve = resolver ? resolver : Resolver(resolveWithGetaddrinfo);
    try {
        std::thread([lookup, resolve, host, port] {
            std::vector<ResolvedAddress> found = resolve(host, port);
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->addresses = std::move(found);
            const uint64_t one = 1;
            (void)!::write(lookup->doneFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error &e) {
        return e.code().value();
    }
    for (;;) {
        const int ms = remainingMs(deadline);
        if (ms == 0)
            return ETIMEDOUT;
        pollfd fds[2] = {{lookup->doneFd, POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int n = ::poll(fds, abortFd >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (abortFd >= 0 && (fds[1].revents & POLLIN) && (!stop || stop->load()))
            return ECANCELED;
        if (fds[0].revents & POLLIN) {
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            *out = std::move(lookup->addresses);
            return 0;
        }
    }
}

} // namespace

SshResult<int> tcpConnect(const QString &host, int port, const Resolver &resolver,
                          std::chrono::steady_clock::time_point deadline, int abortFd,
                          const std::atomic<bool> *stop)
{
    std::vector<ResolvedAddress> addresses;
    if (const int err = resolveWithin(host, port, resolver, deadline, abortFd, stop, &addresses); err != 0) {
        if (err == ECANCELED)
            return sshFail(SshErrorKind::Cancelled, QStringLiteral("Connection cancelled."));
        SshError e = SshError::io(err);
        e.host = host;
        e.port = port;
        return sshFail(e);
    }
    if (addresses.empty()) {
        SshError e = SshError::make(SshErrorKind::Unresolved, QStringLiteral("No address found for %1.").arg(host));
        e.host = host;
        e.port = port;
        return sshFail(e);
    }
    QList<int> attempts;
    for (const ResolvedAddress &a : addresses) {
        int fd = -1;
        const int err = connectOne(a, deadline, abortFd, stop, &fd);
        if (err == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (err == ECANCELED)
            return sshFail(SshErrorKind::Cancelled, QStringLiteral("Connection cancelled."));
        attempts.append(err);
        if (err == ETIMEDOUT)
            break; // the one deadline is spent
    }
    if (attempts.size() == 1 || attempts.last() == ETIMEDOUT) {
        SshError e = SshError::io(attempts.last());
        e.host = host;
        e.port = port;
        return sshFail(e);
    }
    SshError e = SshError::make(SshErrorKind::Unreachable,
                                QStringLiteral("Couldn't connect to %1:%2 (%3 addresses tried).")
                                    .arg(host, QString::number(port), QString::number(attempts.size())));
    e.host = host;
    e.port = port;
    e.attempts = attempts;
    return sshFail(e);
}

} // namespace kestrow::ssh

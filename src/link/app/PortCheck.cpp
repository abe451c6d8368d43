#include "link/app/PortCheck.h"

#include "platform/BlockingPool.h"

#include <QCoroFuture>

#include <arpa/inet.h>
#include <cmath>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrow {

namespace {

// Whole seconds, as the check is specified; a time-out under one second
// keeps its fraction, since a zero socket time-out would mean no limit at all.
timeval socketTimeout(double seconds)
{
    timeval tv{};
    if (!std::isfinite(seconds) || seconds <= 0)
        return timeval{0, 1000};
    if (seconds >= static_cast<double>(std::numeric_limits<time_t>::max()))
        return timeval{std::numeric_limits<time_t>::max(), 0};
    tv.tv_sec = static_cast<time_t>(seconds);
    if (tv.tv_sec == 0)
        tv.tv_usec = std::max<suseconds_t>(1000, static_cast<suseconds_t>(seconds * 1e6));
    return tv;
}

} // namespace

bool checkPortProbe(quint16 port, double timeoutSeconds)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const timeval tv = socketTimeout(timeoutSeconds);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answer = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            answer = QString::fromUtf8(buffer, n).startsWith(QLatin1String("SSH-"));
    }
    ::close(fd);
    return answer;
}

QCoro::Task<bool> checkPort(quint16 port, double timeoutSeconds)
{
    QFuture<bool> probing = BlockingPool::run([port, timeoutSeconds] { return checkPortProbe(port, timeoutSeconds); });
    const bool answer = co_await probing;
    co_return answer;
}

} // namespace kestrow

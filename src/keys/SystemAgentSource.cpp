#include "keys/SystemAgentSource.h"

#include "keys/AgentFrameDecoder.h"

#include "platform/BlockingPool.h"

#include <QCoroFuture>
#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrow {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Waits until the socket is ready for `events` or the deadline passes.
bool ready(int fd, short events, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(std::clamp<qint64>(deadline.remainingTime(), 0, 60 * 60 * 1000)));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

class SocketCloser {
public:
    explicit SocketCloser(int fd) : m_fd(fd) {}
    ~SocketCloser() { ::close(m_fd); }

private:
    int m_fd;
};

} // namespace

Error systemAgentUnavailable(const QString &detail)
{
    return Error(QStringLiteral("system ssh-agent unavailable (%1)").arg(detail),
                 int(SystemAgentErrorCode::Unavailable));
}

Result<AgentReply> SystemAgentSource::exchange(const QString &socketPath, const AgentMessage &message,
                                               int deadlineMs)
{
    const QDeadlineTimer deadline(deadlineMs);
    const auto late = [&] {
        return std::unexpected(systemAgentUnavailable(
            socketPath + QStringLiteral(": no answer within %1 seconds").arg(qMax(1, deadlineMs / 1000))));
    };
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::unexpected(systemAgentUnavailable(QStringLiteral("socket: %1").arg(errno)));
    SocketCloser closer(fd);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toUtf8();
    // The path and its terminating zero must fit the address.
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return std::unexpected(systemAgentUnavailable(socketPath + QStringLiteral(": path too long")));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // A listener whose queue is full refuses a non-blocking connect at once
    // (EAGAIN): tried again until the deadline.
    while (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return std::unexpected(systemAgentUnavailable(socketPath + QStringLiteral(": ") + errnoText(errno)));
        if (deadline.hasExpired())
            return late();
        ::usleep(10000);
    }

    const QByteArray body = message.encode();
    QByteArray frame(4, '\0');
    const quint32 n = quint32(body.size());
    frame[0] = char(n >> 24);
    frame[1] = char(n >> 16);
    frame[2] = char(n >> 8);
    frame[3] = char(n);
    frame += body;
    for (qsizetype sent = 0; sent < frame.size();) {
        const ssize_t w = ::send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (w < 1) {
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN) {
                if (!ready(fd, POLLOUT, deadline))
                    return late();
                continue;
            }
            return std::unexpected(systemAgentUnavailable(QStringLiteral("write: ") + errnoText(errno)));
        }
        sent += w;
    }

    AgentFrameDecoder decoder;
    char buffer[16384];
    for (;;) {
        const ssize_t r = ::recv(fd, buffer, sizeof(buffer), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN) {
            if (!ready(fd, POLLIN, deadline))
                return late();
            continue;
        }
        if (r < 1)
            return std::unexpected(systemAgentUnavailable(socketPath + QStringLiteral(": closed before replying")));
        auto bodies = decoder.feed(QByteArrayView(buffer, r));
        if (!bodies)
            return std::unexpected(Error(bodies.error().text(), int(SystemAgentErrorCode::BadReply)));
        if (!bodies->isEmpty()) {
            auto reply = AgentReply::parse(bodies->first());
            if (!reply)
                return std::unexpected(Error(reply.error().text(), int(SystemAgentErrorCode::BadReply)));
            return *reply;
        }
    }
}

QCoro::Task<Result<AgentReply>> SystemAgentSource::request(AgentMessage message) const
{
    const QString path = m_socketPath;
    const int deadlineMs = m_deadlineMs;
    QFuture<Result<AgentReply>> future =
        BlockingPool::run([path, message, deadlineMs]() { return exchange(path, message, deadlineMs); });
    Result<AgentReply> reply = co_await future;
    co_return reply;
}

QCoro::Task<Result<QList<AgentIdentity>>> SystemAgentSource::listIdentities()
{
    auto reply = co_await request(AgentMessage::requestIdentities());
    if (!reply)
        co_return std::unexpected(reply.error());
    if (reply->kind == AgentReply::Kind::Identities)
        co_return reply->identities;
    co_return QList<AgentIdentity>();
}

QCoro::Task<Result<AgentSignature>> SystemAgentSource::sign(QByteArray keyBlob, QByteArray data,
                                                                       quint32 flags)
{
    auto reply = co_await request(AgentMessage::sign(std::move(keyBlob), std::move(data), flags));
    if (!reply)
        co_return std::unexpected(reply.error());
    if (reply->kind == AgentReply::Kind::Signature)
        co_return AgentSignature{reply->signature};
    co_return AgentSignature{};
}

std::optional<QString> resolveSocketPath(const QString &setting, const QHash<QString, QString> &environment)
{
    const QString trimmed = setting.trimmed();
    if (!trimmed.isEmpty()) {
        if (trimmed == QLatin1String("~") || trimmed.startsWith(QLatin1String("~/")))
            return QDir::homePath() + trimmed.mid(1);
        return trimmed;
    }
    const QString sock = environment.value(QStringLiteral("SSH_AUTH_SOCK"));
    if (!sock.isEmpty())
        return sock;
    return std::nullopt;
}

std::optional<QString> linkedAgentSocketPath(const QString &output)
{
    static const QString prefix = QStringLiteral("kestrow-agent: linked ");
    static const QRegularExpression lineBreaks(QStringLiteral("[\\n\\r\\x0B\\x0C\\x{0085}\\x{2028}\\x{2029}]"));
    for (const QString &line : output.split(lineBreaks, Qt::SkipEmptyParts)) {
        if (!line.startsWith(prefix))
            continue;
        const QString path = line.mid(prefix.size()).trimmed();
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }
    return std::nullopt;
}

} // namespace kestrow

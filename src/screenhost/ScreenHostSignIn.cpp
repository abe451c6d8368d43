#include "screenhost/ScreenHostSignIn.h"

#include <QFile>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <utility>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow {

std::optional<ScreenHostLoginGuard::Lockout> ScreenHostLoginGuard::check(const QString &viewerId, double now,
                                                                         bool owner) const
{
    if (now < m_everyoneLockedUntil && !owner)
        return Lockout::everyone;
    if (auto it = m_lockedUntil.find(viewerId); it != m_lockedUntil.end() && now < it->second)
        return Lockout::viewer;
    return std::nullopt;
}

void ScreenHostLoginGuard::prune(double cutoff, double now)
{
    std::erase_if(m_allFailures, [&](double t) { return !(t > cutoff); });
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        std::erase_if(it->second, [&](double t) { return !(t > cutoff); });
        it = it->second.empty() ? m_failures.erase(it) : std::next(it);
    }
    std::erase_if(m_lockedUntil, [&](const auto &e) { return !(e.second > now); });
}

std::optional<ScreenHostLoginGuard::Lockout> ScreenHostLoginGuard::record(Outcome outcome, const QString &viewerId,
                                                                          double now)
{
    prune(now - m_limits.window, now);
    switch (outcome) {
    case Outcome::success:
        m_failures.erase(viewerId);
        m_lockedUntil.erase(viewerId);
        return std::nullopt;
    case Outcome::previousPassword:
        return std::nullopt;
    case Outcome::failure:
        break;
    }
    std::optional<Lockout> result;
    auto list = m_failures[viewerId];
    list.push_back(now);
    if (int(list.size()) < m_limits.perViewer) {
        m_failures[viewerId] = std::move(list);
    } else {
        m_failures.erase(viewerId);
        m_lockedUntil[viewerId] = now + m_limits.lockout;
        result = Lockout::viewer;
    }
    m_allFailures.push_back(now);
    if (int(m_allFailures.size()) < m_limits.overall)
        return result;
    m_allFailures.clear();
    m_everyoneLockedUntil = now + m_limits.lockout;
    return Lockout::everyone;
}

ScreenHostPeer screenHostPeerOf(qintptr fd)
{
    sockaddr_in peer{}, self{};
    socklen_t peerLength = sizeof peer, selfLength = sizeof self;
    if (getpeername(int(fd), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET
        || getsockname(int(fd), reinterpret_cast<sockaddr *>(&self), &selfLength) != 0)
        return {QStringLiteral("address:unknown"), false};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const ScreenHostPeer byAddress{QStringLiteral("address:") + QString::fromLatin1(text), false};
    // A connection from this computer: the socket table of this thread's
    // network namespace names the account that owns the connecting socket.
    const std::optional<uint> uid = tcpSocketOwner(QStringLiteral("/proc/thread-self/net/tcp"), peer, self);
    if (!uid)
        return byAddress;
    return {QStringLiteral("uid:%1").arg(*uid), *uid == uint(getuid())};
}

std::optional<uint> tcpSocketOwner(const QString &tablePath, const sockaddr_in &local, const sockaddr_in &remote)
{
    // Read to the end with read(2): procfs reports no size, and Qt's end-of-file
    // test stops such a file early, so a table grown by another account past
    // a few thousand entries would hide the owner's socket.
    const int fd = ::open(QFile::encodeName(tablePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto entry = [](const sockaddr_in &a) {
        return QStringLiteral("%1:%2")
            .arg(a.sin_addr.s_addr, 8, 16, QLatin1Char('0'))
            .arg(ntohs(a.sin_port), 4, 16, QLatin1Char('0'))
            .toUpper()
            .toLatin1();
    };
    const QByteArray wantLocal = entry(local), wantRemote = entry(remote);
    std::optional<uint> owner;
    bool heading = true;
    auto line = [&](QByteArrayView text) {
        if (std::exchange(heading, false))
            return;
        const QList<QByteArray> fields = text.toByteArray().simplified().split(' ');
        if (fields.size() < 8 || fields[1] != wantLocal || fields[2] != wantRemote)
            return;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            owner = uid;
    };
    QByteArray pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, n);
        qsizetype start = 0;
        for (qsizetype end; !owner && (end = pending.indexOf('\n', start)) >= 0; start = end + 1)
            line(QByteArrayView(pending).sliced(start, end - start));
        pending.remove(0, start);
        if (owner)
            break;
    }
    if (!owner && !pending.isEmpty())
        line(pending);
    ::close(fd);
    return owner;
}

void ScreenHostSignIn::setPassword(const QString &newPassword, double now)
{
    if (newPassword == password)
        return;
    previous = Previous{password, now + 600};
    password = newPassword;
    ++generation;
}

bool constantTimeEqual(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char acc = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

std::optional<QByteArray> secureRandomBytes(int n)
{
    QByteArray out(std::max(n, 0), '\0');
    qsizetype filled = 0;
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, size_t(out.size() - filled), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += got;
    }
    return out;
}

const QString &screenPasswordAlphabet()
{
    static const QString alphabet = [] {
        QString s;
        for (char c = 'A'; c <= 'Z'; ++c)
            if (c != 'I' && c != 'O')
                s.append(QChar(c));
        for (char c = 'a'; c <= 'z'; ++c)
            if (c != 'l' && c != 'o')
                s.append(QChar(c));
        for (char c = '2'; c <= '9'; ++c)
            s.append(QChar(c));
        return s;
    }();
    return alphabet;
}

} // namespace kestrow

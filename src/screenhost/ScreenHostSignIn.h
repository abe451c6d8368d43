#pragma once

#include <QByteArray>
#include <QString>
#include <limits>
#include <map>
#include <optional>
#include <vector>
#include <netinet/in.h>

namespace kestrow {

struct ScreenHostLoginGuardLimits {
    int perViewer = 5;
    int overall = 30;
    double window = 60;
    double lockout = 60;
    bool operator==(const ScreenHostLoginGuardLimits &) const = default;
};

// Who is on the other end of a viewer connection, from what the client
// cannot choose. The host listens on 127.0.0.1 only and is reached through
// the SSH server's forwarding, so every address is the loopback one: the
// connecting socket's owner (its account) tells callers apart instead, and
// the owner of this session is recognised by it.
struct ScreenHostPeer {
    QString key;        // "uid:1000"; "address:…" when the account is unknown
    bool owner = false; // the account this host runs as
    bool operator==(const ScreenHostPeer &) const = default;
};

// The peer of an accepted connection, from the kernel's socket table.
ScreenHostPeer screenHostPeerOf(qintptr fd);

// The account that owns the IPv4 TCP socket from `local` to `remote`, read
// from a socket table in the kernel's text form (/proc/…/net/tcp) at
// `tablePath`, however long the table is.
std::optional<uint> tcpSocketOwner(const QString &tablePath, const sockaddr_in &local, const sockaddr_in &remote);

// The wrong-password limiter of one host: per peer (see ScreenHostPeer) and
// over all peers; the lockout of everyone spares the owner's own account.
class ScreenHostLoginGuard {
public:
    using Limits = ScreenHostLoginGuardLimits;
    enum class Outcome { success, failure, previousPassword };
    enum class Lockout { viewer, everyone };

    ScreenHostLoginGuard() = default;
    explicit ScreenHostLoginGuard(Limits limits) : m_limits(limits) {}

    // The lockout that holds at `now` for that peer key; changes nothing.
    std::optional<Lockout> check(const QString &viewerId, double now, bool owner = false) const;
    // Records one attempt; answers the lockout this record began, if any.
    std::optional<Lockout> record(Outcome outcome, const QString &viewerId, double now);

    const Limits &limits() const { return m_limits; }
    const std::map<QString, std::vector<double>> &failures() const { return m_failures; }
    const std::map<QString, double> &lockedUntil() const { return m_lockedUntil; }
    const std::vector<double> &allFailures() const { return m_allFailures; }
    double everyoneLockedUntil() const { return m_everyoneLockedUntil; }

private:
    void prune(double cutoff, double now);

    Limits m_limits;
    std::map<QString, std::vector<double>> m_failures;
    std::map<QString, double> m_lockedUntil;
    std::vector<double> m_allFailures;
    double m_everyoneLockedUntil = -std::numeric_limits<double>::infinity();
};

// The host-wide sign-in state, shared by every connection under one lock.
struct ScreenHostSignIn {
    struct Previous {
        QString password;
        double until = 0;
    };
    QString password;
    int generation = 0;
    std::optional<Previous> previous;
    ScreenHostLoginGuard limiter;

    // A new password; the old one is recognised (and refused) for 600 s more.
    void setPassword(const QString &newPassword, double now);
};

bool constantTimeEqual(const QByteArray &a, const QByteArray &b);
// n bytes from the system's secure source; none when that source fails (the
// caller then fails closed: there is no weaker fallback).
std::optional<QByteArray> secureRandomBytes(int n);
// The 56 characters screen passwords are made of (no 0, 1, I, O, l, o).
const QString &screenPasswordAlphabet();

} // namespace kestrow

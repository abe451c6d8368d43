#pragma once

#include "link/app/GosswayError.h"
#include "link/app/GosswayTunnel.h"
#include "link/app/SharedRef.h"
#include "ssh/client/SshClient.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace kestrow {

class UserDefaults;
namespace ssh {
class KnownHostKeys;
}

// The raw result of trying a link server as a stranger: a throwaway identity
// and an SSH login without credentials.
struct StrangerProbeOutcome {
    enum class Kind { noAnswer, failed, open, rejected };
    Kind kind = Kind::failed;
    QString text; // noAnswer: the tunnel error; failed: why

    static StrangerProbeOutcome noAnswer(QString error) { return {Kind::noAnswer, std::move(error)}; }
    static StrangerProbeOutcome failed(QString why) { return {Kind::failed, std::move(why)}; }
    static StrangerProbeOutcome open() { return {Kind::open, {}}; }
    static StrangerProbeOutcome rejected() { return {Kind::rejected, {}}; }

    // The connection-log text.
    QString description() const;
    bool operator==(const StrangerProbeOutcome &) const = default;
};

// What a session makes of an outcome.
enum class StrangerProbeVerdict { wideOpen, protectedBySSH, protectedByTunnel, unknown };
QString rawValue(StrangerProbeVerdict verdict);
// `reachedServer`: the session's own connection through the link succeeded.
StrangerProbeVerdict strangerProbeVerdict(const StrangerProbeOutcome &outcome, bool reachedServer);

// Verdicts per link address, kept for a day (unknown ones never), and the
// probes under way, shared by every session that asks. Main thread only.
class StrangerProbeCache {
public:
    static constexpr qint64 ttlSeconds = 86400;
    using Operation = std::function<QCoro::Task<StrangerProbeOutcome>()>;

    explicit StrangerProbeCache(std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); });
    static std::shared_ptr<StrangerProbeCache> shared();

    // An entry younger than a day; an older one is dropped.
    std::optional<StrangerProbeVerdict> cachedVerdict(const QString &address);
    // Joins the probe of `address` under way, or starts `operation`.
    QFuture<StrangerProbeOutcome> probe(const QString &address, Operation operation);
    void record(StrangerProbeVerdict verdict, const QString &address);
    bool isProbing(const QString &address) const { return m_inFlight.contains(address); }

private:
    std::function<QDateTime()> m_now;
    QHash<QString, std::pair<StrangerProbeVerdict, QDateTime>> m_verdicts;
    QHash<QString, QFuture<StrangerProbeOutcome>> m_inFlight;
};

// What one probe needs: how to open the throwaway tunnel and log in.
struct StrangerProbeTools {
    // (address, port) -> a tunnel opened with an empty client key.
    std::function<QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>>(QString address, int port)> openTunnel;
    std::function<QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshClient>>>(ssh::SshConnectOptions)> connectSsh;
    std::shared_ptr<ssh::KnownHostKeys> hostKeys;
    std::chrono::milliseconds handshakeLimit = std::chrono::seconds(10);

    // The library's tunnel with a 10000 ms limit, started off this thread.
    static QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> openLinkTunnel(QString address, int port);
};

// One probe: a throwaway tunnel to `address`:`port`, then a race between a
// login as `username` with no credentials and the handshake limit. The login
// is checked against the host key stored for `identityHost`:`identityPort`,
// as the session's own connection is. The tunnel is always stopped.
QCoro::Task<StrangerProbeOutcome> runStrangerProbeOperation(StrangerProbeTools tools, QString address, int port,
                                                            QString username, QString identityHost,
                                                            int identityPort);

// "gosswayWideOpenAcknowledged": removes every occurrence of `address`,
// writing only when there was one.
void unacknowledgeWideOpen(const QString &address, UserDefaults &defaults);
bool isWideOpenAcknowledged(const QString &address, UserDefaults &defaults);

// An address of 25 characters or more as its first 12, "…" and its last 8.
QString shortGosswayAddress(const QString &address);

} // namespace kestrow

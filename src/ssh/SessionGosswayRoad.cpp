// The Gossway road of a connect attempt: the destination looked up, a shared
// tunnel leased, SSH through its local port; the tunnel's status monitor and
// the stranger probe of hosts published under a DNS name.
#include "ssh/SessionGosswayRoad.h"

#include "ssh/SSHSession.h"
#include "ssh/SessionTaskRun.h"

#include "link/app/GosswayTunnel.h"
#include "platform/UserDefaults.h"

#include <QCoroFuture>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrow {

namespace {

constexpr double kResolveSeconds = 10;
constexpr double kTunnelSeconds = 20;
constexpr double kWaitForAllowSeconds = 90;

QString probeLabel(const SSHConnectionInfo &info, const QString &address)
{
    return info.host + QStringLiteral(" (") + shortGosswayAddress(address) + QLatin1Char(':')
        + QString::number(info.port) + QLatin1Char(')');
}

ConnectFailure failureOf(const TunnelPoolFailure &f)
{
    if (f.cancelled)
        return ConnectFailure::cancelled();
    return ConnectFailure::gossway(f.error.description(), f.error.kind == GosswayError::Kind::bridge);
}

} // namespace

SessionGosswayRoad::SessionGosswayRoad(SSHSession &session) : SessionPublisher(&session), m_session(session) {}

SessionGosswayRoad::~SessionGosswayRoad()
{
    release();
}

void SessionGosswayRoad::release()
{
    if (auto run = std::exchange(m_tunnelMonitor, nullptr))
        run->cancel();
    if (auto lease = std::exchange(m_tunnelLease, nullptr))
        lease->release();
}

void SessionGosswayRoad::logTunnelLine(qint64 handle, const QString &line) const
{
    if (m_session.m_services.tunnelLog)
        m_session.m_services.tunnelLog(handle, line);
    else
        m_session.logLine(line);
}

std::shared_ptr<GosswayTunnelPool> SessionGosswayRoad::tunnelPool() const
{
    return m_session.m_services.tunnelPool ? m_session.m_services.tunnelPool : sharedTunnelPool();
}

std::shared_ptr<StrangerProbeCache> SessionGosswayRoad::probeCache() const
{
    return m_session.m_services.probeCache ? m_session.m_services.probeCache : StrangerProbeCache::shared();
}

QCoro::Task<void> SessionGosswayRoad::connect(SSHConnectionInfo info, ssh::SshAuth auth, qint64 generation)
{
    QPointer<SessionGosswayRoad> self(this);
    SSHSession &session = m_session;
    const SSHConnectionInfo::Transport::Gossway link =
        info.transport.asGossway() ? *info.transport.asGossway() : SSHConnectionInfo::Transport::Gossway{};
    const GosswayDestinationKind kind = session.m_services.classifyDestination ? session.m_services.classifyDestination(info.host)
                                                                       : gosswayClassifyDestination(info.host);
    if (kind.kind == GosswayDestinationKind::Kind::invalid) {
        session.failed(info, ConnectFailure::gossway(kind.message, true), generation, false);
        co_return;
    }
    // That computer leaves a blocked key out of its allow-list: waiting for it
    // to answer could only end in a time-out.
    if (info.myMac && isLinkKeyBlocked(*info.myMac)) {
        logTunnelLine(0, QStringLiteral("not opening a tunnel to ") + info.host
                             + QStringLiteral(": this device's key is blocked on that computer"));
        session.failed(info, ConnectFailure::gossway(QStringLiteral("This device's key is blocked."), true), generation, false);
        co_return;
    }
    const bool waitingForAllow = info.myMac && !info.myMac->keyAllowed;
    if (waitingForAllow)
        session.setStatusMessage(std::optional<QString>(QStringLiteral("Waiting for “") + info.myMac->name
                                                        + QStringLiteral("” to allow this device…")));
    else if (kind.kind == GosswayDestinationKind::Kind::dnsName)
        session.setStatusMessage(std::optional<QString>(QStringLiteral("Looking up ") + info.host
                                                        + QStringLiteral(" and connecting through the Gossway relay…")));
    else
        session.setStatusMessage(std::optional<QString>(QStringLiteral("Connecting through the Gossway relay…")));

    QString destination = info.host;
    std::optional<QFuture<StrangerProbeOutcome>> probe;
    if (kind.kind == GosswayDestinationKind::Kind::dnsName) {
        QCoro::Task<GosswayResult<QString>> resolving =
            session.m_services.resolveDestination ? session.m_services.resolveDestination(info.host, kResolveSeconds)
                                          : gosswayResolve(info.host, kResolveSeconds);
        GosswayResult<QString> resolved = co_await resolving;
        if (!self)
            co_return;
        if (!resolved) {
            logTunnelLine(0, QStringLiteral("tunnel to ") + info.host + QStringLiteral(" failed: ")
                                 + resolved.error().description());
            session.failed(info, ConnectFailure::gossway(resolved.error().description(),
                                                 resolved.error().kind == GosswayError::Kind::bridge),
                   generation, false);
            co_return;
        }
        logTunnelLine(0, QStringLiteral("resolved ") + info.host + QStringLiteral(" → ") + shortGosswayAddress(*resolved));
        probe = runStrangerProbe(*resolved, info);
        destination = *resolved;
    }

    logTunnelLine(0, QStringLiteral("opening tunnel to ") + info.host + QLatin1Char(':') + QString::number(info.port)
                         + QStringLiteral(" with ")
                         + (link.keyName ? QStringLiteral("key “") + *link.keyName + QStringLiteral("”")
                                         : QStringLiteral("an ephemeral identity")));
    std::shared_ptr<GosswayTunnelPool> pool = tunnelPool();
    QCoro::Task<GosswayTunnelPool::AcquireResult> leasing =
        pool->acquire(link.privateKey, destination, info.port, waitingForAllow ? kWaitForAllowSeconds : kTunnelSeconds);
    GosswayTunnelPool::AcquireResult leased = co_await leasing;
    if (!self) {
        if (leased)
            (*leased)->release();
        co_return;
    }
    if (!leased) {
        logTunnelLine(0, QStringLiteral("tunnel to ") + info.host + QStringLiteral(" failed: ")
                             + leased.error().description());
        if (probe && session.isCurrent(generation))
            awaitProbeVerdict(*probe, info, destination, self, generation, false);
        session.failed(info, failureOf(leased.error()), generation, false);
        co_return;
    }
    const std::shared_ptr<GosswayTunnelLease> lease = *leased;
    const std::shared_ptr<GosswayTunnel> tunnel = lease->tunnel();
    const QString handleText = QString::number(tunnel->handle());
    if (!session.isCurrent(generation)) {
        logTunnelLine(tunnel->handle(), QStringLiteral("tunnel #") + handleText
                                            + QStringLiteral(" came back for an abandoned attempt; releasing"));
        lease->release();
        co_return;
    }
    logTunnelLine(tunnel->handle(), QStringLiteral("tunnel #") + handleText + QStringLiteral(" ready on 127.0.0.1:")
                                        + QString::number(tunnel->localPort()));
    m_tunnelLease = lease;
    publish(SSHSessionField::tunnelStatus, m_tunnelStatus, tunnel->status());
    session.setStatusMessage(std::optional<QString>(QStringLiteral("Tunnel established. Starting SSH to ") + info.username
                                                    + QLatin1Char('@') + info.host + QStringLiteral("…")));
    startMonitor(tunnel);

    ssh::SshConnectOptions options = session.sshOptions(info, std::move(auth));
    options.host = QStringLiteral("127.0.0.1");
    options.port = tunnel->localPort();
    // The host is known by the record's name and port, not the tunnel's
    // port, which changes from one attempt to the next.
    options.identityHost = info.host;
    options.identityPort = info.port;
    QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshClient>>> connecting = session.m_services.connectSsh(std::move(options));
    ssh::SshResult<std::shared_ptr<ssh::SshClient>> client = co_await connecting;
    if (!self) {
        if (client)
            (*client)->close();
        co_return;
    }
    if (!client) {
        if (probe && session.isCurrent(generation))
            awaitProbeVerdict(*probe, info, destination, self, generation, false);
        ConnectFailure failure = ConnectFailure::fromSsh(client.error());
        // Said as the relay being down rather than as the far end's fault.
        if (const auto status = tunnel->status(); status && status->lastError
            && status->lastError->contains(QLatin1String("lost the relay connection")))
            failure.relayLost = true;
        session.failed(info, failure, generation, m_tunnelLease != nullptr);
        co_return;
    }
    if (probe && session.isCurrent(generation))
        awaitProbeVerdict(*probe, info, destination, self, generation, true);
    co_await session.connected(info, *client, generation);
}

void SessionGosswayRoad::startMonitor(std::shared_ptr<GosswayTunnel> tunnel)
{
    if (m_tunnelMonitor)
        m_tunnelMonitor->cancel();
    auto run = std::make_shared<SessionTaskRun>();
    m_tunnelMonitor = run;
    [](QPointer<SessionGosswayRoad> road, std::shared_ptr<GosswayTunnel> tunnel, std::shared_ptr<SessionTaskRun> run,
       std::chrono::milliseconds interval) -> QCoro::Task<void> {
        for (;;) {
            if (run->cancelled || tunnel->isStopped())
                co_return;
            // The status call is quick but still the library's: off the main thread.
            QFuture<std::optional<GosswayTunnelStatus>> reading =
                QtConcurrent::run([tunnel] { return tunnel->status(); });
            std::optional<GosswayTunnelStatus> status = co_await reading;
            if (run->cancelled)
                co_return;
            if (status && road)
                road->publish(SSHSessionField::tunnelStatus, road->m_tunnelStatus, status);
            ssh::Pending<bool> done;
            run->wake = done;
            QTimer::singleShot(interval, Qt::PreciseTimer, QCoreApplication::instance(), [done] { done.set(true); });
            const bool slept = co_await done;
            run->wake.reset();
            if (!slept)
                co_return;
        }
    }(QPointer<SessionGosswayRoad>(this), std::move(tunnel), run, m_session.m_services.tunnelPollInterval);
}

void SessionGosswayRoad::stop()
{
    release();
    publish(SSHSessionField::tunnelStatus, m_tunnelStatus, std::optional<GosswayTunnelStatus>());
}

std::optional<QFuture<StrangerProbeOutcome>> SessionGosswayRoad::runStrangerProbe(const QString &address,
                                                                          const SSHConnectionInfo &info)
{
    const std::shared_ptr<StrangerProbeCache> cache = probeCache();
    if (const std::optional<StrangerProbeVerdict> cached = cache->cachedVerdict(address)) {
        logTunnelLine(0, QStringLiteral("stranger probe of ") + probeLabel(info, address) + QStringLiteral(" skipped (cached: ")
                             + rawValue(*cached) + QLatin1Char(')'));
        applyProbeVerdict(*cached, address, info);
        return std::nullopt;
    }
    logTunnelLine(0, QStringLiteral("stranger probe of ") + probeLabel(info, address) + QStringLiteral(" started"));
    const SSHSession::Services &services = m_session.m_services;
    auto operation = services.strangerProbe;
    if (!operation) {
        StrangerProbeTools tools;
        tools.openTunnel = &StrangerProbeTools::openLinkTunnel;
        tools.connectSsh = services.connectSsh;
        tools.hostKeys = services.hostKeys;
        operation = [tools](QString address, const SSHConnectionInfo &info) {
            return runStrangerProbeOperation(tools, std::move(address), info.port, info.username, info.host, info.port);
        };
    }
    return cache->probe(address, [operation, address, info] { return operation(address, info); });
}

QCoro::Task<void> SessionGosswayRoad::awaitProbeVerdict(QFuture<StrangerProbeOutcome> probe, SSHConnectionInfo info,
                                                        QString address, QPointer<SessionGosswayRoad> road,
                                                        qint64 generation, bool reachedServer)
{
    // What the session needs after it may be gone: its log and cache.
    const auto log = road->m_session.m_services.tunnelLog;
    const auto plainLog = road->m_session.m_services.log;
    const std::shared_ptr<StrangerProbeCache> cache = road->probeCache();
    const StrangerProbeOutcome outcome = co_await probe;
    const QString line = QStringLiteral("stranger probe of ") + info.host + QStringLiteral(": ") + outcome.description();
    if (road)
        road->logTunnelLine(0, line);
    else if (log)
        log(0, line);
    else if (plainLog)
        plainLog(line);
    const StrangerProbeVerdict verdict = strangerProbeVerdict(outcome, reachedServer);
    cache->record(verdict, address);
    if (road && road->m_session.isCurrent(generation))
        road->applyProbeVerdict(verdict, address, info);
}

void SessionGosswayRoad::applyProbeVerdict(StrangerProbeVerdict verdict, const QString &address, const SSHConnectionInfo &info)
{
    logTunnelLine(0, QStringLiteral("stranger probe of ") + info.host + QStringLiteral(" verdict: ") + rawValue(verdict));
    switch (verdict) {
    case StrangerProbeVerdict::protectedBySSH:
    case StrangerProbeVerdict::protectedByTunnel:
        publish(SSHSessionField::serverExposure, m_serverExposure, std::optional<StrangerProbeVerdict>(verdict));
        // The alert's "Don’t Warn" records the host name, so both go.
        unacknowledgeWideOpen(address, m_session.choiceDefaults());
        unacknowledgeWideOpen(info.host, m_session.choiceDefaults());
        return;
    case StrangerProbeVerdict::unknown:
        return;
    case StrangerProbeVerdict::wideOpen:
        break;
    }
    publish(SSHSessionField::serverExposure, m_serverExposure, std::optional<StrangerProbeVerdict>(verdict));
    if (m_warnedWideOpen || isWideOpenAcknowledged(address, m_session.choiceDefaults())
        || isWideOpenAcknowledged(info.host, m_session.choiceDefaults()))
        return;
    m_warnedWideOpen = true;
    std::optional<QString> nodeKey;
    if (const auto *link = info.transport.asGossway(); link && link->privateKey) {
        if (auto pair = gosswayKeyInfo(*link->privateKey))
            nodeKey = pair->publicKey;
    }
    publish(SSHSessionField::wideOpenWarning, m_wideOpenWarning, std::optional<WideOpenWarning>(WideOpenWarning{info.host, address, nodeKey}));
}

} // namespace kestrow

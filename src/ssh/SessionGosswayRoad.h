#pragma once

#include "connections/SSHConnectionInfo.h"
#include "link/app/GosswayBindings.h"
#include "link/app/TunnelPool.h"
#include "ssh/SessionPublisher.h"
#include "ssh/StrangerProbe.h"
#include "ssh/WideOpenWarning.h"
#include "ssh/client/SshClient.h"

#include <QCoroTask>
#include <QFuture>
#include <QPointer>
#include <memory>
#include <optional>

namespace kestrow {

class SSHSession;
struct SessionTaskRun;

// The Gossway road of a session's connect attempts: the destination looked
// up, a shared tunnel leased, SSH through its local port; the tunnel's status
// monitor and the stranger probe of hosts published under a DNS name.
// Publishes `tunnelStatus`, `serverExposure` and `wideOpenWarning`; the
// session's connect path (`failed`, `connected`) finishes each attempt. Main
// thread only; the tunnel's status is read on the pool.
class SessionGosswayRoad : public SessionPublisher {
    Q_OBJECT
public:
    explicit SessionGosswayRoad(SSHSession &session);
    ~SessionGosswayRoad() override;

    const std::optional<GosswayTunnelStatus> &tunnelStatus() const { return m_tunnelStatus; }
    const std::optional<StrangerProbeVerdict> &serverExposure() const { return m_serverExposure; }
    const std::optional<WideOpenWarning> &wideOpenWarning() const { return m_wideOpenWarning; }
    void setWideOpenWarning(std::optional<WideOpenWarning> v)
    {
        publish(SSHSessionField::wideOpenWarning, m_wideOpenWarning, std::move(v));
    }
    bool warnedWideOpen() const { return m_warnedWideOpen; }
    const std::shared_ptr<GosswayTunnelLease> &tunnelLease() const { return m_tunnelLease; }
    bool monitorRunning() const { return m_tunnelMonitor != nullptr; }

    // Classify, resolve, lease, SSH through the tunnel's port.
    QCoro::Task<void> connect(SSHConnectionInfo info, ssh::SshAuth auth, qint64 generation);
    // Polls the tunnel's status every few seconds and publishes it, until
    // the tunnel stops or `stop` runs.
    void startMonitor(std::shared_ptr<GosswayTunnel> tunnel);
    // Ends the monitor and gives the tunnel back.
    void stop();
    // The same, publishing nothing (the session goes).
    void release();
    // For a host reached by DNS name: a cached verdict applied now (none
    // returned), or the probe under way.
    std::optional<QFuture<StrangerProbeOutcome>> runStrangerProbe(const QString &address, const SSHConnectionInfo &info);
    void applyProbeVerdict(StrangerProbeVerdict verdict, const QString &address, const SSHConnectionInfo &info);

private:
    void logTunnelLine(qint64 handle, const QString &line) const;
    std::shared_ptr<GosswayTunnelPool> tunnelPool() const;
    std::shared_ptr<StrangerProbeCache> probeCache() const;
    static QCoro::Task<void> awaitProbeVerdict(QFuture<StrangerProbeOutcome> probe, SSHConnectionInfo info,
                                               QString address, QPointer<SessionGosswayRoad> road,
                                               qint64 generation, bool reachedServer);

    SSHSession &m_session;
    std::shared_ptr<GosswayTunnelLease> m_tunnelLease;
    std::optional<GosswayTunnelStatus> m_tunnelStatus;
    std::shared_ptr<SessionTaskRun> m_tunnelMonitor;
    std::optional<StrangerProbeVerdict> m_serverExposure;
    bool m_warnedWideOpen = false;
    std::optional<WideOpenWarning> m_wideOpenWarning;
};

} // namespace kestrow

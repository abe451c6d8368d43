// The session's face of the Gossway road; SessionGosswayRoad does the work.
#include "ssh/SSHSession.h"

namespace kestrow {

QCoro::Task<void> SSHSession::connectThroughGossway(SSHConnectionInfo info, ssh::SshAuth auth, qint64 generation)
{
    return m_gosswayRoad->connect(std::move(info), std::move(auth), generation);
}

void SSHSession::startTunnelMonitor(std::shared_ptr<GosswayTunnel> tunnel)
{
    m_gosswayRoad->startMonitor(std::move(tunnel));
}

void SSHSession::stopTunnel()
{
    m_gosswayRoad->stop();
}

std::optional<QFuture<StrangerProbeOutcome>> SSHSession::runStrangerProbe(const QString &address,
                                                                          const SSHConnectionInfo &info)
{
    return m_gosswayRoad->runStrangerProbe(address, info);
}

void SSHSession::applyProbeVerdict(StrangerProbeVerdict verdict, const QString &address, const SSHConnectionInfo &info)
{
    m_gosswayRoad->applyProbeVerdict(verdict, address, info);
}

} // namespace kestrow

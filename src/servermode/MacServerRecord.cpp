// This computer's record in sync and the link server's allow-list.
#include "servermode/MacServerController.h"

#include "sync/CloudSync.h"

#include <QDateTime>
#include <QTimeZone>

namespace kestrow {

std::optional<CloudMacRecord> MacServerController::currentRecord() const
{
    if (!m_serverId || !m_address)
        return std::nullopt;
    const bool serving = bool(m_server);
    const bool sharing = serving && m_screenSharingEnabled && !m_deps.isSandboxed && m_screenHost && m_screenPassword
        && !m_screenPassword->isEmpty() && m_screenRecordingAllowed;
    CloudMacRecord r;
    r.v = 1;
    r.id = *m_serverId;
    r.name = m_deps.macName();
    r.address = *m_address;
    r.publicKey = m_publicKey.value_or(QString());
    r.username = m_deps.username();
    r.port = 22;
    r.serving = serving;
    r.remoteLogin = m_remoteLogin;
    r.allowed = serving ? m_appliedAllowed : QStringList();
    r.deviceId = m_cloud.deviceId();
    QDateTime now = QDateTime::currentDateTimeUtc();
    r.updatedAt = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    r.screenSharing = sharing;
    if (sharing) {
        r.rustDeskPort = m_screenHost->port();
        r.rustDeskPassword = *m_screenPassword;
    }
    r.quorlPath = m_deps.quorlPath();
    return r;
}

void MacServerController::publishRecord()
{
    // The screen start publishes once it ends.
    if (m_screenSharingBusy)
        return;
    if (auto record = currentRecord())
        m_cloud.publishMac(*record);
}

void MacServerController::applyAllowed(const QList<CloudKeyRecord> &keys, const QList<CloudBlockRecord> &blocks)
{
    if (!m_server)
        return;
    const QStringList allowed = allowedKeys(keys, blockedKeySet(blocks));
    if (allowed != m_appliedAllowed) {
        if (Result<> set = m_server->setAllowed(allowed)) {
            m_appliedAllowed = allowed;
            note(QStringLiteral("Server Mode: %1 key(s) allowed").arg(allowed.size()));
            emit changed();
        } else {
            note(QStringLiteral("Server Mode: couldn't update allowed keys: ") + set.error().message);
        }
    }
    publishRecord();
}

void MacServerController::resetAddress()
{
    m_deps.deleteIdentity();
    if (m_screenSharingEnabled)
        rotateScreenPassword();
    const bool active = m_server || m_startPending || m_retry.isActive();
    stop(false, std::nullopt);
    m_address.reset();
    emit changed();
    if (active)
        start();
}

} // namespace kestrow

#include "notify/AgentNotifyCoordinator.h"

#include "connections/AppSettings.h"
#include "connections/TextTrim.h"
#include "connections/SavedConnectionsManager.h"
#include "notify/NotificationRouting.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "quorl/QuorlClient.h"
#include "quorl/ShellWord.h"
#include "quorl/session/QuorlSession.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <limits>


namespace kestrow {

AgentNotifyCoordinator &AgentNotifyCoordinator::shared()
{
    // Lives until the process ends, with the services it was made with.
    static AgentNotifyCoordinator *instance = [] {
        auto *network = new QNetworkAccessManager(QCoreApplication::instance());
        Services s;
        s.settings = &AppSettings::shared();
        s.centre = new FreedesktopNotificationCenter(QDBusConnection::sessionBus(), QCoreApplication::instance());
        s.keychain = &keychainBackend();
        s.deviceToken = UserDefaults::standard()->stringValue(QStringLiteral("apns.deviceToken"));
        s.relay = new RelayClient(RelayEndpoints::defaultBase(), network);
        return new AgentNotifyCoordinator(std::move(s), QCoreApplication::instance());
    }();
    return *instance;
}

AgentNotifyCoordinator::AgentNotifyCoordinator(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    if (m_services.centre) {
        connect(m_services.centre, &UserNotificationCenter::defaultActionInvoked, this,
                &AgentNotifyCoordinator::handleDefaultAction);
        connect(m_services.centre, &UserNotificationCenter::authorizationChanged, this,
                &AgentNotifyCoordinator::refreshAuthorization);
    }
    refreshAuthorization();
}

AgentNotifyCoordinator::~AgentNotifyCoordinator()
{
    qDeleteAll(m_localNotifiers);
}

void AgentNotifyCoordinator::setSavedConnections(SavedConnectionsManager *store) { m_savedConnections = store; }

SavedConnectionsManager *AgentNotifyCoordinator::savedConnections() const { return m_savedConnections.data(); }

QString AgentNotifyCoordinator::statusText(const NotifyStatus &status)
{
    switch (status.kind) {
    case NotifyStatus::Kind::ok:
        return status.running ? QStringLiteral("Watching (script v%1)").arg(status.scriptVersion)
                              : QStringLiteral("Script v%1 not running").arg(status.scriptVersion);
    case NotifyStatus::Kind::relayError: return QStringLiteral("Relay: ") + status.text;
    case NotifyStatus::Kind::hostError: return QStringLiteral("Host: ") + status.text;
    case NotifyStatus::Kind::off: return QStringLiteral("Off");
    case NotifyStatus::Kind::pairing: return QStringLiteral("Pairing…");
    case NotifyStatus::Kind::needsPython: return QStringLiteral("python3 is required on the host");
    case NotifyStatus::Kind::noDeviceToken: return QStringLiteral("Waiting for a push token");
    }
    return {};
}

void AgentNotifyCoordinator::setStatus(const QUuid &id, NotifyStatus status)
{
    m_statuses.insert(id, std::move(status));
    Q_EMIT statusesChanged();
}

void AgentNotifyCoordinator::refreshAuthorization()
{
    const auto next = m_services.centre ? m_services.centre->authorization() : NotificationAuthorization::denied;
    if (next == m_authorization)
        return;
    m_authorization = next;
    Q_EMIT authorizationChanged();
}

void AgentNotifyCoordinator::requestAuthorization()
{
    // A refusal changes nothing here; the centre reports the state it ends in.
    if (m_services.centre)
        m_services.centre->requestAuthorization();
    refreshAuthorization();
}

void AgentNotifyCoordinator::startNotifier(const NotifyTab &tab, QuorlSession *quorl, const QUuid &savedId,
                                           const QString &name)
{
    QTimer::singleShot(0, this, &AgentNotifyCoordinator::requestAuthorization);
    LocalAgentNotifier::Services services;
    services.settings = m_services.settings;
    services.centre = m_services.centre;
    QPointer<AgentNotifyCoordinator> self(this);
    services.shouldPost = [self](const AgentNotificationPayload &payload) {
        return !self || self->shouldPost(payload);
    };
    services.now = m_services.now;
    auto *notifier = new LocalAgentNotifier(quorl, savedId, name, std::move(services));
    // Any notifier there before ends with it.
    delete m_localNotifiers.value(tab.id);
    m_localNotifiers.insert(tab.id, notifier);
    setStatus(savedId, NotifyStatus::ok(0, true));
}

void AgentNotifyCoordinator::sessionAdded(const NotifyTab &tab, QuorlSession *quorl)
{
    if (!tab.savedConnectionId || !quorl)
        return;
    if (m_services.settings && !m_services.settings->agentNotifications())
        return;
    if (!m_savedConnections)
        return;
    const auto saved = m_savedConnections->connection(*tab.savedConnectionId);
    if (!saved || !saved->notifyEnabled)
        return;
    startNotifier(tab, quorl, saved->id, saved->name);
}

void AgentNotifyCoordinator::removeNotifier(const QUuid &tabId)
{
    delete m_localNotifiers.take(tabId);
}

LocalAgentNotifier *AgentNotifyCoordinator::notifier(const QUuid &tabId) const
{
    return m_localNotifiers.value(tabId);
}

void AgentNotifyCoordinator::rebuildLocalNotifiers()
{
    const QList<NotifyTab> tabs = m_windows ? m_windows->allTabs() : QList<NotifyTab>{};
    const bool on = !m_services.settings || m_services.settings->agentNotifications();
    for (const NotifyTab &tab : tabs) {
        if (!tab.quorl)
            continue;
        if (on) {
            if (!tab.savedConnectionId || !m_savedConnections)
                continue;
            const auto saved = m_savedConnections->connection(*tab.savedConnectionId);
            if (!saved || !saved->notifyEnabled)
                continue;
            startNotifier(tab, tab.quorl, saved->id, saved->name);
        } else {
            // The notifiers stay and post nothing while the switch is off.
            (void)disableHost(tab, tab.quorl);
        }
    }
}

QCoro::Task<> AgentNotifyCoordinator::disableHost(NotifyTab tab, QPointer<QuorlSession> quorl)
{
    QPointer<AgentNotifyCoordinator> self(this);
    if (!tab.savedConnectionId || !m_savedConnections)
        co_return;
    const auto saved = m_savedConnections->connection(*tab.savedConnectionId);
    if (!saved)
        co_return;
    QString name = tab.modeIsQuorl && tab.modeSessionName ? text::trimSpacesAndTabs(*tab.modeSessionName) : QString();
    if (name.isEmpty())
        name = QStringLiteral("default");
    if (quorl)
        co_await stopWatcher(quorl->client(), name);
    if (!self)
        co_return;

    const QString account = QStringLiteral("Kestrow.notify.subscribe.") + uuidText(saved->id);
    std::optional<QString> bearer;
    if (m_services.keychain) {
        if (auto read = m_services.keychain->read(account); read && *read)
            bearer = **read;
    }
    if (saved->notifyHostId && bearer && m_services.deviceToken && m_services.relay) {
        // Its answer and its failure change nothing here.
        (void)co_await m_services.relay->remove(*saved->notifyHostId, *bearer, sha256Hex(*m_services.deviceToken));
        if (!self)
            co_return;
    }
    if (m_savedConnections)
        m_savedConnections->clearNotifyToken(saved->id);
    setStatus(saved->id, NotifyStatus::off());
}

QString AgentNotifyCoordinator::stopWatcherCommand(const QuorlClient &client, const QString &sessionName)
{
    // The pid read from the host goes to kill only as one decimal number
    // above 1: "-1", "0" or a list would signal many or all of the user's
    // processes. The fixed part of the path stays unquoted so ~ expands.
    const QString script = QStringLiteral("pid=$(cat ~/.local/state/kestrow/agent-notify.")
                           + shellQuote(sessionName)
                           + QStringLiteral(".pid 2>/dev/null); "
                                            "case $pid in ''|*[!0-9]*) exit 0;; esac; "
                                            "[ \"$pid\" -gt 1 ] 2>/dev/null && kill \"$pid\" 2>/dev/null; "
                                            "exit 0");
    return client.hostScript(script);
}

QCoro::Task<> AgentNotifyCoordinator::stopWatcher(QuorlClient client, QString sessionName)
{
    if (!client.link())
        co_return;
    const QString command = stopWatcherCommand(client, sessionName);
    // Neither its outcome nor a failure to run changes anything.
    (void)co_await client.link()->exec(command, std::numeric_limits<qint64>::max());
}

bool AgentNotifyCoordinator::shouldPost(const AgentNotificationPayload &payload) const
{
    if (!m_windows)
        return true;
    const auto front = m_windows->keyWindow();
    if (!front)
        return true;
    if (!m_savedConnections)
        return true;
    QList<NotificationRouting::SavedInfo> saved;
    for (const SavedConnection &c : m_savedConnections->connections())
        saved.append({c.id, c.notifyHostId});
    const auto &tab = front->activeTab;
    if (!tab || !front->sessionScreenVisible || !tab->connected)
        return true;
    if (!tab->savedConnectionId)
        return true;
    const auto id = NotificationRouting::savedConnectionIdForHost(payload.hostId, saved);
    if (!id || *id != *tab->savedConnectionId)
        return true;
    QuorlSession *quorl = tab->quorl;
    if (!quorl || !quorl->selectedWorkspaceId() || *quorl->selectedWorkspaceId() != payload.workspaceId)
        return true;
    if (!quorl->focusedPaneId())
        return true;
    return *quorl->focusedPaneId() != payload.paneId;
}

void AgentNotifyCoordinator::handleQuotaTap(const QString &hostId, qint64 limit)
{
    if (m_savedConnections) {
        for (const SavedConnection &c : m_savedConnections->connections()) {
            if (c.notifyHostId == hostId) {
                m_quota.insert(c.id, DeviceQuota{false, limit, limit});
                Q_EMIT quotaChanged();
                break;
            }
        }
    }
    m_wantsSettings = true;
    Q_EMIT wantsSettingsChanged();
}

void AgentNotifyCoordinator::handleDefaultAction(const QVariantMap &userInfo)
{
    if (const auto quota = QuotaNotificationPayload::fromUserInfo(userInfo)) {
        handleQuotaTap(quota->hostId, quota->limit);
        return;
    }
    if (const auto payload = AgentNotificationPayload::fromUserInfo(userInfo)) {
        if (m_windows)
            m_windows->route(*payload);
    }
}

} // namespace kestrow

#pragma once

#include "notify/LocalAgentNotifier.h"
#include "notify/NotificationPayloads.h"
#include "notify/RelayClient.h"
#include "platform/UserNotificationCenter.h"
#include "quorl/session/QuorlSession.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

class AppSettings;
class KeychainBackend;
class QuorlClient;
class SavedConnectionsManager;

// What the settings show per saved connection.
struct NotifyStatus {
    enum class Kind { ok, relayError, hostError, off, pairing, needsPython, noDeviceToken };
    Kind kind = Kind::off;
    qint64 scriptVersion = 0; // ok
    bool running = false;     // ok
    QString text;             // relayError, hostError

    static NotifyStatus ok(qint64 version, bool running) { return {Kind::ok, version, running, {}}; }
    static NotifyStatus relayError(QString t) { return {Kind::relayError, 0, false, std::move(t)}; }
    static NotifyStatus hostError(QString t) { return {Kind::hostError, 0, false, std::move(t)}; }
    static NotifyStatus off() { return {Kind::off, 0, false, {}}; }
    static NotifyStatus of(Kind kind) { return {kind, 0, false, {}}; }
    bool operator==(const NotifyStatus &) const = default;
};

// A session tab as the coordinator sees it; the application fills it in.
struct NotifyTab {
    QUuid id;
    std::optional<QUuid> savedConnectionId;
    QPointer<QuorlSession> quorl; // the quorl session the tab's SSH session publishes
    bool connected = false;
    bool modeIsQuorl = false;
    std::optional<QString> modeSessionName; // the quorl mode's session name
};

// The application's windows, as the coordinator reaches them (the app area
// implements it over its window registry; this area cannot depend on it).
class AgentNotifyWindows {
public:
    virtual ~AgentNotifyWindows() = default;
    struct Front {
        bool sessionScreenVisible = false;
        std::optional<NotifyTab> activeTab;
    };
    // The key window's manager, none when no window is key.
    virtual std::optional<Front> keyWindow() const = 0;
    // The tabs of every window, windows in registration order.
    virtual QList<NotifyTab> allTabs() const = 0;
    // The tabs of the most recently created window.
    virtual QList<NotifyTab> latestWindowTabs() const = 0;
    // Brings the window forward with the notified pane focused.
    virtual void route(const AgentNotificationPayload &payload) = 0;
};

// The one owner of agent notifications in the process: a notifier per
// watched tab, the click on a notification, turning a host's notifications
// off (stop its watcher, unpair at the relay) and the status per host.
// Main thread only.
class AgentNotifyCoordinator final : public QObject {
    Q_OBJECT
public:
    struct Services {
        AppSettings *settings = nullptr;
        UserNotificationCenter *centre = nullptr;
        KeychainBackend *keychain = nullptr;
        // This device's push token; there is no push service on Linux, so
        // only a stored one makes the relay step run.
        std::optional<QString> deviceToken;
        RelayClient *relay = nullptr;
        // The clock of new notifiers (tests); the system's when empty.
        std::function<QDateTime()> now;
    };

    static AgentNotifyCoordinator &shared();
    explicit AgentNotifyCoordinator(Services services, QObject *parent = nullptr);
    ~AgentNotifyCoordinator() override;

    // Registered by the application; held weakly by its owner's contract.
    void setWindows(AgentNotifyWindows *windows) { m_windows = windows; }
    void setSavedConnections(SavedConnectionsManager *store);
    SavedConnectionsManager *savedConnections() const;

    const QHash<QUuid, NotifyStatus> &statuses() const { return m_statuses; }
    const QHash<QUuid, DeviceQuota> &quota() const { return m_quota; }
    bool wantsSettings() const { return m_wantsSettings; }
    NotificationAuthorization authorization() const { return m_authorization; }
    const std::optional<QString> &deviceToken() const { return m_services.deviceToken; }
    AppSettings *settings() const { return m_services.settings; }
    AgentNotifyWindows *windows() const { return m_windows; }

    static QString statusText(const NotifyStatus &status);

    void sessionAdded(const NotifyTab &tab, QuorlSession *quorl);
    void removeNotifier(const QUuid &tabId);
    LocalAgentNotifier *notifier(const QUuid &tabId) const;
    void rebuildLocalNotifiers();
    QCoro::Task<> disableHost(NotifyTab tab, QPointer<QuorlSession> quorl);

    // The host command that stops the agent-notify watcher of a session.
    static QString stopWatcherCommand(const QuorlClient &client, const QString &sessionName);
    static QCoro::Task<> stopWatcher(QuorlClient client, QString sessionName);

    void requestAuthorization();
    void refreshAuthorization();
    // False only while the user looks at the notified pane.
    bool shouldPost(const AgentNotificationPayload &payload) const;
    void handleQuotaTap(const QString &hostId, qint64 limit);
    // A click on a notification: a quota notice opens the settings, an agent
    // notification goes to its pane; anything else does nothing.
    void handleDefaultAction(const QVariantMap &userInfo);

Q_SIGNALS:
    void statusesChanged();
    void quotaChanged();
    void wantsSettingsChanged();
    void authorizationChanged();

private:
    void startNotifier(const NotifyTab &tab, QuorlSession *quorl, const QUuid &savedId, const QString &name);
    void setStatus(const QUuid &id, NotifyStatus status);

    Services m_services;
    AgentNotifyWindows *m_windows = nullptr;
    QPointer<SavedConnectionsManager> m_savedConnections;
    QHash<QUuid, NotifyStatus> m_statuses;
    QHash<QUuid, DeviceQuota> m_quota;
    bool m_wantsSettings = false;
    NotificationAuthorization m_authorization = NotificationAuthorization::notDetermined;
    QHash<QUuid, LocalAgentNotifier *> m_localNotifiers;
};

} // namespace kestrow

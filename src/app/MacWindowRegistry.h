#pragma once

#include "app/MacWindowRouting.h"
#include "notify/NotificationPayloads.h"
#include "notify/NotificationRouting.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace kestrow {

class SavedConnectionsManager;
class SessionManager;
class SessionTab;
class UserDefaults;

// The process-wide record of the main windows: their managers, native
// windows and key times. Owns the one saved-connections store every window
// shares, and the one tapped notification that waits for a window. Holds
// managers and windows weakly. Main thread only.
class MacWindowRegistry : public QObject {
    Q_OBJECT
public:
    // Created on first use over the standard user defaults.
    static MacWindowRegistry &shared();

    explicit MacWindowRegistry(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    ~MacWindowRegistry() override;

    SavedConnectionsManager &savedConnections() const { return *m_savedConnections; }

    // Opens a new window of the named window group ("main"); set by each window root.
    std::function<void(const QString &group)> openWindow;
    // The clock of key times; replaceable for tests.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    void registerWindow(const QUuid &id, SessionManager *manager);
    void unregisterWindow(const QUuid &id);
    void configureWindow(QWidget *window, const QUuid &id);
    void noteKey(const QUuid &id);
    void focus(const QUuid &id);

    SessionManager *keyWindowManager() const;
    // The live managers, in registration order.
    QList<SessionManager *> managers() const;
    QList<MacWindowRouting::Window> windowSnapshots() const;
    SessionTab *sessionShowing(const QUuid &savedConnectionId) const;
    // The native window recorded for a registered id.
    QWidget *window(const QUuid &id) const;

    void route(const AgentNotificationPayload &payload);
    void deliverPending();
    const std::optional<AgentNotificationPayload> &pendingPayload() const { return m_pendingPayload; }

signals:
    // The registered windows or their tab lists are about to change.
    void willChange();

private:
    struct Entry {
        QUuid id;
        QPointer<SessionManager> manager;
        QPointer<QWidget> window;
        QDateTime lastKeyAt;
        QMetaObject::Connection sessionsWatch;
    };
    Entry *entry(const QUuid &id);
    const Entry *entry(const QUuid &id) const;
    void hand(const QUuid &windowId, const AgentNotificationPayload &payload);

    std::unique_ptr<SavedConnectionsManager> m_savedConnections;
    QList<std::shared_ptr<Entry>> m_entries;
    std::optional<AgentNotificationPayload> m_pendingPayload;
};

} // namespace kestrow

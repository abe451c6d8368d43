#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

class QDBusServiceWatcher;

namespace kestrow {

// One notification to show now. A later request with the same identifier
// replaces the earlier one on screen.
struct UserNotificationRequest {
    QString identifier;
    QString title;            // plain text
    QString body;             // plain text; the centre escapes it for the server
    QString threadIdentifier; // notifications of one group
    QVariantMap userInfo;     // handed back when the user clicks it
    bool sound = true;
};

enum class NotificationAuthorization { notDetermined, denied, authorized };

// The desktop's notification service: shows notifications and reports a click
// on one (its default action) with the request's user info.
class UserNotificationCenter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void add(const UserNotificationRequest &request) = 0;
    virtual NotificationAuthorization authorization() const = 0;
    // Asks for permission where the desktop has such a thing; answers through
    // authorizationChanged.
    virtual void requestAuthorization() {}

Q_SIGNALS:
    void defaultActionInvoked(const QVariantMap &userInfo);
    void authorizationChanged(kestrow::NotificationAuthorization authorization);
};

// Escapes the characters that the body markup of notification servers reads.
QString escapeNotificationMarkup(const QString &text);

// org.freedesktop.Notifications on a session bus. Authorized while a
// notification server owns that name, denied otherwise.
class FreedesktopNotificationCenter final : public UserNotificationCenter {
    Q_OBJECT
public:
    explicit FreedesktopNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus(),
                                           QObject *parent = nullptr);

    void add(const UserNotificationRequest &request) override;
    NotificationAuthorization authorization() const override { return m_authorization; }
    void requestAuthorization() override;

Q_SIGNALS:
    // The server took the request (for tests and logs).
    void posted(const QString &identifier);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void setAuthorization(NotificationAuthorization authorization);
    void send(const UserNotificationRequest &request);

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    NotificationAuthorization m_authorization = NotificationAuthorization::notDetermined;
    QHash<QString, uint> m_idForRequest;      // request identifier → server id
    QHash<uint, QVariantMap> m_userInfoForId; // server id → user info
    // Requests whose Notify is on its way, with the newest one waiting behind
    // it, so two quick posts for one pane still replace rather than stack.
    QHash<QString, std::optional<UserNotificationRequest>> m_inFlight;
};

// Keeps what it is given; tests click notifications through it.
class InMemoryUserNotificationCenter final : public UserNotificationCenter {
    Q_OBJECT
public:
    using UserNotificationCenter::UserNotificationCenter;

    void add(const UserNotificationRequest &request) override;
    NotificationAuthorization authorization() const override { return m_authorization; }
    void requestAuthorization() override;

    void setAuthorization(NotificationAuthorization authorization);
    // Every request in the order added, and the ones still shown (a request
    // replaces a shown one with its identifier).
    const QList<UserNotificationRequest> &added() const { return m_added; }
    QList<UserNotificationRequest> shown() const;
    // Clicks the shown notification with that identifier; false when there is none.
    bool invokeDefault(const QString &identifier);

    int authorizationRequests = 0;

private:
    NotificationAuthorization m_authorization = NotificationAuthorization::authorized;
    QList<UserNotificationRequest> m_added;
    QList<UserNotificationRequest> m_shown;
};

} // namespace kestrow

#include "platform/UserNotificationCenter.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace kestrow {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");
} // namespace

QString escapeNotificationMarkup(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        default: out += c;
        }
    }
    return out;
}

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus, QObject *parent)
    : UserNotificationCenter(parent), m_bus(std::move(bus))
{
    if (!m_bus.isConnected()) {
        m_authorization = NotificationAuthorization::denied;
        return;
    }
    m_watcher = new QDBusServiceWatcher(kService, m_bus,
                                        QDBusServiceWatcher::WatchForRegistration
                                            | QDBusServiceWatcher::WatchForUnregistration,
                                        this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { setAuthorization(NotificationAuthorization::authorized); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // A new server knows nothing of the old one's notifications.
        m_idForRequest.clear();
        m_userInfoForId.clear();
        setAuthorization(NotificationAuthorization::denied);
    });
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
    requestAuthorization();
}

void FreedesktopNotificationCenter::requestAuthorization()
{
    if (!m_bus.isConnected() || !m_bus.interface()) {
        setAuthorization(NotificationAuthorization::denied);
        return;
    }
    const QDBusReply<bool> owned = m_bus.interface()->isServiceRegistered(kService);
    setAuthorization(owned.isValid() && owned.value() ? NotificationAuthorization::authorized
                                                      : NotificationAuthorization::denied);
}

void FreedesktopNotificationCenter::setAuthorization(NotificationAuthorization authorization)
{
    if (m_authorization == authorization)
        return;
    m_authorization = authorization;
    Q_EMIT authorizationChanged(authorization);
}

void FreedesktopNotificationCenter::add(const UserNotificationRequest &request)
{
    if (!m_bus.isConnected())
        return;
    const auto pending = m_inFlight.find(request.identifier);
    if (pending != m_inFlight.end()) {
        *pending = request;
        return;
    }
    send(request);
}

void FreedesktopNotificationCenter::send(const UserNotificationRequest &request)
{
    m_inFlight.insert(request.identifier, std::nullopt);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    if (request.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kestrow"));
    const uint replaces = m_idForRequest.value(request.identifier, 0);
    call << QStringLiteral("Kestrow") << replaces << QString() << request.title
         << escapeNotificationMarkup(request.body)
         << QStringList{kDefaultAction, QStringLiteral("Show")} << hints << qint32(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, identifier = request.identifier, userInfo = request.userInfo, replaces] {
                watcher->deleteLater();
                const std::optional<UserNotificationRequest> next = m_inFlight.take(identifier);
                const QDBusPendingReply<uint> reply = *watcher;
                // Like any notification centre: a failed post is dropped.
                if (!reply.isError()) {
                    const uint id = reply.value();
                    if (replaces != 0 && replaces != id)
                        m_userInfoForId.remove(replaces);
                    m_idForRequest.insert(identifier, id);
                    m_userInfoForId.insert(id, userInfo);
                    Q_EMIT posted(identifier);
                }
                if (next)
                    send(*next);
            });
}

void FreedesktopNotificationCenter::onActionInvoked(uint id, const QString &actionKey)
{
    if (actionKey != kDefaultAction)
        return;
    const auto it = m_userInfoForId.constFind(id);
    if (it == m_userInfoForId.constEnd())
        return; // another program's notification
    Q_EMIT defaultActionInvoked(it.value());
}

void FreedesktopNotificationCenter::onNotificationClosed(uint id, uint)
{
    if (!m_userInfoForId.remove(id))
        return;
    for (auto it = m_idForRequest.begin(); it != m_idForRequest.end();) {
        if (it.value() == id)
            it = m_idForRequest.erase(it);
        else
            ++it;
    }
}

void InMemoryUserNotificationCenter::add(const UserNotificationRequest &request)
{
    m_added.append(request);
    for (auto &shown : m_shown) {
        if (shown.identifier == request.identifier) {
            shown = request;
            return;
        }
    }
    m_shown.append(request);
}

QList<UserNotificationRequest> InMemoryUserNotificationCenter::shown() const { return m_shown; }

void InMemoryUserNotificationCenter::requestAuthorization()
{
    ++authorizationRequests;
    Q_EMIT authorizationChanged(m_authorization);
}

void InMemoryUserNotificationCenter::setAuthorization(NotificationAuthorization authorization)
{
    m_authorization = authorization;
    Q_EMIT authorizationChanged(authorization);
}

bool InMemoryUserNotificationCenter::invokeDefault(const QString &identifier)
{
    for (const auto &shown : m_shown) {
        if (shown.identifier == identifier) {
            Q_EMIT defaultActionInvoked(shown.userInfo);
            return true;
        }
    }
    return false;
}

} // namespace kestrow

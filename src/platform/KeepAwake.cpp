#include "platform/KeepAwake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace kestrow::KeepAwake {

namespace {

// A logind inhibitor: held while its file descriptor is open.
struct LogindInhibitor {
    QDBusUnixFileDescriptor fd;
};

// The desktop's screen saver held off while viewers watch; released by cookie.
struct ScreenSaverInhibitor {
    quint32 cookie = 0;
    ~ScreenSaverInhibitor()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("UnInhibit"));
        call << cookie;
        QDBusConnection::sessionBus().asyncCall(call);
    }
};

} // namespace

std::shared_ptr<void> inhibitIdle(const QString &why)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Kestrow") << why << QStringLiteral("block");
    QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::systemBus().call(call, QDBus::Block, 2000);
    if (!reply.isValid())
        return std::make_shared<int>(0); // nothing to hold on this system; the activity still counts
    return std::make_shared<LogindInhibitor>(LogindInhibitor{reply.value()});
}

std::shared_ptr<void> inhibitScreenSaver(const QString &why)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Inhibit"));
    call << QStringLiteral("Kestrow") << why;
    QDBusReply<quint32> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    auto idle = inhibitIdle(why);
    if (!reply.isValid())
        return idle;
    auto saver = std::make_shared<ScreenSaverInhibitor>();
    saver->cookie = reply.value();
    return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(idle, saver);
}

void declareUserActivity()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("SimulateUserActivity"));
    QDBusConnection::sessionBus().asyncCall(call);
}

} // namespace kestrow::KeepAwake

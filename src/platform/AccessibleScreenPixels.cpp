#include "platform/AccessibleScreenPixels.h"

#include <QAccessible>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace kestrow {

namespace {

// The connection and object tree Qt's AT-SPI bridge serves its objects on.
const QString kConnection = QStringLiteral("a11y");
const QString kTree = QStringLiteral("/org/a11y/atspi/accessible");
const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
const QString kText = QStringLiteral("org.a11y.atspi.Text");

// AT-SPI's coordinate kinds.
constexpr uint kScreenCoords = 0;
constexpr uint kWindowCoords = 1;
constexpr uint kParentCoords = 2;

QAccessibleInterface *interfaceAt(const QString &path)
{
    if (!path.startsWith(kTree + QLatin1Char('/')))
        return nullptr;
    const QStringView id = QStringView(path).mid(kTree.size() + 1);
    if (id == u"root")
        return QAccessible::queryAccessibleInterface(qApp);
    bool ok = false;
    const uint number = id.toUInt(&ok);
    return ok ? QAccessible::accessibleInterface(QAccessible::Id(number)) : nullptr;
}

// The accessible window an object lies in, as the bridge finds it.
QAccessibleInterface *windowOf(QAccessibleInterface *iface)
{
    for (QAccessibleInterface *at = iface; at; at = at->parent()) {
        if (at->role() == QAccessible::Window)
            return at;
    }
    return nullptr;
}

const QScreen *screenOf(QAccessibleInterface *iface)
{
    if (QWindow *window = iface->window())
        if (QScreen *screen = window->screen())
            return screen;
    return QGuiApplication::primaryScreen();
}

// A rectangle in the application's pixels, in screen pixels of the given
// kind: of the screen, of the object's window or of its parent.
QRect placed(QAccessibleInterface *iface, const QRect &logical, uint kind, const QScreen *screen)
{
    const QRect onScreen = AccessibleScreenPixels::toScreenPixels(logical, screen);
    QAccessibleInterface *origin = nullptr;
    if (kind == kWindowCoords)
        origin = windowOf(iface);
    else if (kind == kParentCoords)
        origin = iface->parent();
    if (!origin)
        return onScreen;
    return onScreen.translated(-AccessibleScreenPixels::toScreenPixels(origin->rect().topLeft(), screen));
}

// The bridge's own object, with the messages that carry places and sizes
// answered (or their places turned back) here.
class ScreenPixelsObject : public QDBusVirtualObject {
public:
    explicit ScreenPixelsObject(QDBusVirtualObject *bridge) : QDBusVirtualObject(bridge), m_bridge(bridge) {}

    QString introspect(const QString &path) const override
    {
        return m_bridge ? m_bridge->introspect(path) : QString();
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (!m_bridge)
            return false;
        const bool component = message.interface() == kComponent;
        const bool text = message.interface() == kText;
        QAccessibleInterface *iface = component || text ? interfaceAt(message.path()) : nullptr;
        const QScreen *screen = iface ? screenOf(iface) : nullptr;
        if (!iface || !screen || screen->devicePixelRatio() == 1.0)
            return m_bridge->handleMessage(message, connection);

        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        const auto reply = [&](const QList<QVariant> &out) { return connection.send(message.createReply(out)); };
        const auto fourInts = [&](const QRect &r) { return reply({r.x(), r.y(), r.width(), r.height()}); };

        if (component && member == u"GetExtents" && args.size() == 1) {
            const QRect r = placed(iface, iface->rect(), args[0].toUInt(), screen);
            QDBusArgument extents;
            extents.beginStructure();
            extents << r.x() << r.y() << r.width() << r.height();
            extents.endStructure();
            return reply({QVariant::fromValue(extents)});
        }
        if (component && member == u"GetPosition" && args.size() == 1) {
            const QRect r = placed(iface, iface->rect(), args[0].toUInt(), screen);
            return reply({r.x(), r.y()});
        }
        if (component && member == u"GetSize") {
            const QSize size = AccessibleScreenPixels::toScreenPixels(iface->rect(), screen).size();
            return reply({size.width(), size.height()});
        }
        const bool asksAtPoint = component ? (member == u"Contains" || member == u"GetAccessibleAtPoint")
                                           : member == u"GetOffsetAtPoint";
        if (asksAtPoint && args.size() == 3) {
            // The bridge looks the place up in the application's pixels.
            QPoint point(args[0].toInt(), args[1].toInt());
            if (args[2].toUInt() == kScreenCoords) {
                point = AccessibleScreenPixels::fromScreenPixels(point);
            } else {
                const qreal f = screen->devicePixelRatio();
                point = QPoint(int(std::floor(point.x() / f)), int(std::floor(point.y() / f)));
            }
            QDBusMessage inApplicationPixels = message;
            inApplicationPixels.setArguments({point.x(), point.y(), args[2]});
            return m_bridge->handleMessage(inApplicationPixels, connection);
        }
        if (QAccessibleTextInterface *textIface = text ? iface->textInterface() : nullptr) {
            if (member == u"GetCharacterExtents" && args.size() == 2)
                return fourInts(placed(iface, textIface->characterRect(args[0].toInt()), args[1].toUInt(), screen));
            if (member == u"GetRangeExtents" && args.size() == 3) {
                // The characters from the start to the end offset, as the
                // bridge counts them.
                const int start = args[0].toInt();
                int end = args[1].toInt();
                if (end == -1)
                    end = textIface->characterCount();
                QRect range;
                if (end > start) {
                    range = textIface->characterRect(start);
                    for (int i = start + 1; i <= end; ++i)
                        range |= textIface->characterRect(i);
                }
                return fourInts(range.isNull() ? QRect() : placed(iface, range, args[2].toUInt(), screen));
            }
        }
        return m_bridge->handleMessage(message, connection);
    }

private:
    QPointer<QDBusVirtualObject> m_bridge;
};

// Puts our object in place of the bridge's; false while the bridge has not
// registered its own yet.
bool wrapBridge()
{
    QDBusConnection bus(kConnection);
    if (!bus.isConnected())
        return false;
    auto *current = qobject_cast<QDBusVirtualObject *>(bus.objectRegisteredAt(kTree));
    if (!current)
        return false;
    if (dynamic_cast<ScreenPixelsObject *>(current))
        return true;
    auto *ours = new ScreenPixelsObject(current);
    bus.unregisterObject(kTree);
    if (!bus.registerVirtualObject(kTree, ours, QDBusConnection::SubPath)) {
        bus.registerVirtualObject(kTree, current, QDBusConnection::SubPath);
        delete ours;
    }
    return true;
}

// The bridge registers its object right after it turns accessibility on.
// Turned on from the start (QT_LINUX_ACCESSIBILITY_ALWAYS_ON), it joins the
// accessibility bus later, and says nothing when it does: tries spaced ever
// wider, for up to five minutes, find it then.
void wrapSoon(int attempt = 0)
{
    const int wait = attempt == 0 ? 0 : std::min(250 << std::min(attempt - 1, 4), 5000);
    QTimer::singleShot(wait, qApp, [attempt] {
        if (!wrapBridge() && attempt < 64)
            wrapSoon(attempt + 1);
    });
}

class ActivationObserver : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override
    {
        if (active)
            wrapSoon();
    }
};

} // namespace

void AccessibleScreenPixels::install()
{
    static bool installed = false;
    // Only X11 has one pixel grid for the whole screen that a reader's
    // places refer to.
    if (installed || !qApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    installed = true;
    static ActivationObserver observer;
    QAccessible::installActivationObserver(&observer);
    if (QAccessible::isActive())
        wrapSoon();
}

bool AccessibleScreenPixels::inPlace()
{
    QDBusConnection bus(kConnection);
    return bus.isConnected() && dynamic_cast<ScreenPixelsObject *>(bus.objectRegisteredAt(kTree));
}

QPoint AccessibleScreenPixels::toScreenPixels(QPoint logical, const QScreen *screen)
{
    // A screen's top-left corner is the same in both counts.
    const QPoint corner = screen->geometry().topLeft();
    const qreal f = screen->devicePixelRatio();
    const QPoint offset = logical - corner;
    return corner + QPoint(qRound(offset.x() * f), qRound(offset.y() * f));
}

QRect AccessibleScreenPixels::toScreenPixels(const QRect &logical, const QScreen *screen)
{
    const qreal f = screen->devicePixelRatio();
    return QRect(toScreenPixels(logical.topLeft(), screen),
                 QSize(qRound(logical.width() * f), qRound(logical.height() * f)));
}

QPoint AccessibleScreenPixels::fromScreenPixels(QPoint device)
{
    const QScreen *on = QGuiApplication::primaryScreen();
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect logical = screen->geometry();
        const QRect inPixels(logical.topLeft(), logical.size() * screen->devicePixelRatio());
        if (inPixels.contains(device)) {
            on = screen;
            break;
        }
    }
    if (!on)
        return device;
    const QPoint corner = on->geometry().topLeft();
    const qreal f = on->devicePixelRatio();
    const QPoint offset = device - corner;
    return corner + QPoint(int(std::floor(offset.x() / f)), int(std::floor(offset.y() / f)));
}

} // namespace kestrow

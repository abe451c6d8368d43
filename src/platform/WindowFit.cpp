#include "platform/WindowFit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cmath>
#include <memory>
#include <optional>

namespace kestrow {

namespace {

// The X server's connection, when the windows are X11 windows. The offscreen
// platform offers the X11 interface too, with no connection behind it.
xcb_connection_t *xConnection()
{
    if (!qApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The frame the window manager put around a window, as it states it on the
// window (_NET_FRAME_EXTENTS), in the application's pixels; none before the
// window is framed. Qt's own frame geometry is not used: under a scale factor
// on a busy machine it was kept from a moment the frame was not yet sized
// (a frame of 0×0), and windows were placed from it.
std::optional<QMargins> framedBy(const QWidget *window)
{
    xcb_connection_t *conn = xConnection();
    if (!conn || !window->isVisible() || !window->internalWinId())
        return std::nullopt;
    static const xcb_atom_t extents = [conn] {
        static const char name[] = "_NET_FRAME_EXTENTS";
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof name - 1, name), nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return atom;
    }();
    if (extents == XCB_ATOM_NONE)
        return std::nullopt;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, xcb_window_t(window->internalWinId()), extents, XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    std::optional<QMargins> out;
    if (r && r->format == 32 && xcb_get_property_value_length(r) == 16) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r));
        // Left, right, top, bottom, in the screen's pixels.
        const qreal f = window->devicePixelRatio();
        const auto logical = [f](uint32_t px) { return int(std::ceil(px / f)); };
        out = QMargins(logical(v[0]), logical(v[2]), logical(v[1]), logical(v[3]));
    }
    free(r);
    return out;
}

// The window's frame: as the manager states it, else as Qt has it (other
// platforms), else none yet.
std::optional<QMargins> frameOf(const QWidget *window)
{
    if (xConnection())
        return framedBy(window);
    if (window->isVisible() && window->frameGeometry() != window->geometry()) {
        const QRect f = window->frameGeometry();
        const QRect g = window->geometry();
        return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    }
    return std::nullopt;
}

// Where a framed window's frame is on the screen, in the application's
// pixels, asked of the X server: Qt learns of a move by the manager only
// when the manager's notice of it has been read, which a busy machine puts
// off.
QRect outerOf(const QWidget *window)
{
    const QMargins frame = frameOf(window).value_or(QMargins());
    xcb_connection_t *conn = xConnection();
    if (!conn || !window->internalWinId() || !window->screen())
        return window->geometry().marginsAdded(frame);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_translate_coordinates_reply_t *at = xcb_translate_coordinates_reply(
        conn, xcb_translate_coordinates(conn, xcb_window_t(window->internalWinId()), root, 0, 0), nullptr);
    QRect inner = window->geometry();
    if (at) {
        // A screen's top-left corner is the same in both counts.
        const QPoint corner = window->screen()->geometry().topLeft();
        const qreal f = window->devicePixelRatio();
        inner.moveTopLeft(corner + (QPoint(at->dst_x, at->dst_y) - corner) / f);
        free(at);
    }
    return inner.marginsAdded(frame);
}

// Before a window is first mapped its frame is unknown: a window the manager
// already framed tells its size, else a title bar and a thin border.
QMargins expectedFrame(const QWidget *window)
{
    if (const auto own = frameOf(window))
        return *own;
    for (QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window)
            if (const auto theirs = frameOf(other))
                return *theirs;
    }
    return QMargins(4, 32, 4, 4);
}

QScreen *screenFor(const QWidget *window)
{
    if (const QWidget *parent = window->parentWidget())
        if (QScreen *s = parent->window()->screen())
            return s;
    if (QScreen *s = window->screen())
        return s;
    return QGuiApplication::primaryScreen();
}

// A frame moved in from every edge of the area it crosses.
QRect movedInto(QRect outer, const QRect &area)
{
    outer.moveRight(std::min(outer.right(), area.right()));
    outer.moveBottom(std::min(outer.bottom(), area.bottom()));
    outer.moveLeft(std::max(outer.left(), area.left()));
    outer.moveTop(std::max(outer.top(), area.top()));
    return outer;
}

// Where a window over a visible parent window goes: centred on it, inside
// the area. None for other windows.
std::optional<QRect> overParent(const QWidget *window, const QSize &outerSize, const QRect &area)
{
    const QWidget *parent = window->parentWidget();
    if (!parent || !parent->window()->isVisible())
        return std::nullopt;
    QRect outer(QPoint(), outerSize);
    outer.moveCenter(outerOf(parent->window()).center());
    return movedInto(outer, area);
}

// Moves a framed window's frame inside its screen's free area.
void moveInside(QWidget *window, const QMargins &frame)
{
    QScreen *screen = window->screen();
    if (!screen || window->isFullScreen() || window->isMaximized())
        return;
    const QRect area = screen->availableGeometry();
    const QRect inner = window->geometry();
    QRect outer = inner.marginsAdded(frame);
    if (area.contains(outer) || outer.width() > area.width() || outer.height() > area.height())
        return;
    outer = movedInto(outer, area);
    // Moved by the inner position, which every platform takes as it is.
    window->windowHandle()->setPosition(outer.topLeft() + QPoint(frame.left(), frame.top()));
}

// Moves a framed window to an inner position. Under X11 the request goes to
// the server as it is: Qt drops a move to where it believes the window
// already is, and its belief lags behind the manager's own placement.
void moveFramed(QWidget *window, QPoint inner)
{
    xcb_connection_t *conn = xConnection();
    if (!conn || !window->internalWinId() || !window->screen()) {
        window->windowHandle()->setPosition(inner);
        return;
    }
    const QPoint corner = window->screen()->geometry().topLeft();
    const QPoint native = corner + (inner - corner) * window->devicePixelRatio();
    const uint32_t values[] = {uint32_t(native.x()), uint32_t(native.y())};
    xcb_configure_window(conn, xcb_window_t(window->internalWinId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(conn);
}

// Puts a framed window over its parent window, where the manager may have
// placed it elsewhere (or from the parent's place before its last move
// reached us).
void centreOverParent(QWidget *window, const QMargins &frame)
{
    QScreen *screen = window->screen();
    if (!screen || window->isFullScreen() || window->isMaximized())
        return;
    const auto wanted = overParent(window, window->size().grownBy(frame), screen->availableGeometry());
    if (!wanted || (wanted->topLeft() - outerOf(window).topLeft()).manhattanLength() <= 2)
        return;
    moveFramed(window, wanted->topLeft() + QPoint(frame.left(), frame.top()));
}

} // namespace

void WindowFit::install()
{
    static WindowFit *filter = nullptr;
    if (filter || !qApp)
        return;
    filter = new WindowFit(qApp);
    qApp->installEventFilter(filter);
}

void WindowFit::fit(QWidget *window)
{
    QScreen *screen = screenFor(window);
    if (!screen || window->isFullScreen() || window->isMaximized())
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = expectedFrame(window);
    const QSize room = area.size().shrunkBy(frame);
    if (room.isEmpty())
        return;
    if (window->minimumWidth() > room.width() || window->minimumHeight() > room.height())
        window->setMinimumSize(window->minimumSize().boundedTo(room));
    const QSize size = window->size().boundedTo(room);
    if (size != window->size())
        window->resize(size);
    // Frame and all inside the area: centred on a parent window, else kept
    // where it was asked to be, moved in from any edge it crosses.
    QRect outer(window->geometry().topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    if (const auto over = overParent(window, outer.size(), area)) {
        outer = *over;
    } else {
        if (!window->testAttribute(Qt::WA_Moved))
            outer.moveCenter(area.center());
        outer = movedInto(outer, area);
    }
    // Placed by the inner position, frame taken off: the frame-inclusive
    // position a top-level widget's move() asks for is taken as the inner
    // one under a scale factor, which put the title bar above the screen.
    const QPoint inner = outer.topLeft() + QPoint(frame.left(), frame.top());
    if (QWindow *handle = window->windowHandle())
        handle->setPosition(inner);
    else
        window->move(outer.topLeft());
}

bool WindowFit::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto *w = static_cast<QWidget *>(watched);
    const Qt::WindowType kind = w->windowType();
    if (!w->isWindow() || (kind != Qt::Window && kind != Qt::Dialog && kind != Qt::Sheet))
        return QObject::eventFilter(watched, event);
    fit(w);
    // The manager frames the window once it maps it, which on a busy machine
    // may take seconds, and its frame may differ from the one expected, or
    // it may place the window itself: for two seconds from the moment it is
    // framed, a window over a parent is kept over it and every window inside
    // the area, then left where the user moves it.
    auto *check = new QTimer(w);
    check->setInterval(50);
    auto framedTicks = std::make_shared<int>(0);
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    QObject::connect(check, &QTimer::timeout, w, [w, check, framedTicks, since] {
        if (const auto frame = w->isVisible() ? frameOf(w) : std::nullopt) {
            centreOverParent(w, *frame);
            moveInside(w, *frame);
            ++*framedTicks;
        }
        if (*framedTicks >= 40 || !w->isVisible() || since->elapsed() > 120000)
            check->deleteLater();
    });
    check->start();
    return QObject::eventFilter(watched, event);
}

} // namespace kestrow

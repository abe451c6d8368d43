#include "platform/WindowFit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace kestrow {

namespace {

// Before a window is first mapped its frame is unknown: a window the manager
// already framed tells its size, else a title bar and a thin border.
QMargins expectedFrame(const QWidget *window)
{
    if (window->isVisible() && window->frameGeometry() != window->geometry()) {
        const QRect f = window->frameGeometry();
        const QRect g = window->geometry();
        return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    }
    for (QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window && other->isVisible() && other->frameGeometry() != other->geometry())
            return expectedFrame(other);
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

// Moves a framed window's frame inside its screen's free area.
void moveInside(QWidget *window)
{
    QScreen *screen = window->screen();
    if (!screen || window->isFullScreen() || window->isMaximized())
        return;
    const QRect area = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    if (area.contains(frame) || frame.width() > area.width() || frame.height() > area.height())
        return;
    frame.moveRight(std::min(frame.right(), area.right()));
    frame.moveBottom(std::min(frame.bottom(), area.bottom()));
    frame.moveLeft(std::max(frame.left(), area.left()));
    frame.moveTop(std::max(frame.top(), area.top()));
    // Moved by the inner position, which every platform takes as it is.
    const QPoint inner = frame.topLeft() + (window->geometry().topLeft() - window->frameGeometry().topLeft());
    window->windowHandle()->setPosition(inner);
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
    if (const QWidget *parent = window->parentWidget(); parent && parent->window()->isVisible()) {
        outer.moveCenter(parent->window()->frameGeometry().center());
    } else if (!window->testAttribute(Qt::WA_Moved)) {
        outer.moveCenter(area.center());
    }
    outer.moveRight(std::min(outer.right(), area.right()));
    outer.moveBottom(std::min(outer.bottom(), area.bottom()));
    outer.moveLeft(std::max(outer.left(), area.left()));
    outer.moveTop(std::max(outer.top(), area.top()));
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
    // The manager frames the window once it is mapped, and its frame may
    // differ from the one expected: for two seconds the window is checked
    // again, then left where the user moves it.
    auto *check = new QTimer(w);
    check->setInterval(50);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(check, &QTimer::timeout, w, [w, check, ticks] {
        if (w->isVisible() && w->frameGeometry() != w->geometry())
            moveInside(w);
        if (++*ticks >= 40 || !w->isVisible())
            check->deleteLater();
    });
    check->start();
    return QObject::eventFilter(watched, event);
}

} // namespace kestrow

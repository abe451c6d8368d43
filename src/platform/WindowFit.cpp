#include "platform/WindowFit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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
    // A top-level widget's position is its frame's.
    window->move(outer.topLeft());
}

bool WindowFit::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto *w = static_cast<QWidget *>(watched);
        const Qt::WindowType type = w->windowType();
        if (w->isWindow() && (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet))
            fit(w);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kestrow

#include "files/WebViewHost.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace kestrow::files {

// The page's surface. A page hands the keyboard on when Tab goes past its
// last (or first) stop: in a window of its own that would only go round the
// page, and as a plain child Qt's Tab order would lead back into it, so the
// surface hands it to the widget after (or before) the host.
class WebViewSurface : public QWidget {
public:
    // A window of its own (X11), or a plain child of the host.
    WebViewSurface(WebViewHost *host, bool ownWindow)
        : QWidget(ownWindow ? nullptr : host, ownWindow ? Qt::FramelessWindowHint : Qt::WindowFlags()), m_host(host)
    {
    }

protected:
    bool focusNextPrevChild(bool next) override
    {
        if (!m_host)
            return QWidget::focusNextPrevChild(next);
        m_host->leavePage(next);
        return true;
    }

private:
    QPointer<WebViewHost> m_host;
};

WebViewHost::WebViewHost(QWidget *parent)
    : QWidget(parent), m_ownWindow(QGuiApplication::platformName() == QLatin1String("xcb"))
{
    // The host is a Tab stop on the way into the page, and the page's window
    // is a window of its own to a screen reader: both are named.
    setAccessibleName(QStringLiteral("Web page"));
    if (!m_ownWindow) {
        // A plain child. Tab alone would pass the page by: the host is the
        // page's stop, as under X11, and hands the keyboard to the page.
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        m_surface = new WebViewSurface(this, false);
        outer->addWidget(m_surface);
        auto *layout = new QVBoxLayout(m_surface);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        setFocusPolicy(Qt::TabFocus);
        return;
    }
    setFocusPolicy(Qt::TabFocus);
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *now) {
        if (m_pageToldFocus && (!now || now != m_surface->windowHandle()))
            tellPageFocusLost(Qt::ActiveWindowFocusReason);
    });
    // A widget window of its own, not even a child object of the host: Qt
    // looks through a window's whole tree of child objects for web views
    // when it makes the window's native window, and would compose it through
    // OpenGL again. The host deletes it.
    m_surface = new WebViewSurface(this, true);
    // Qt makes the surface's native window anew, as a top-level window, when
    // the first web view is put into it: the host takes the new one in.
    m_surface->installEventFilter(this);
    m_surface->setWindowTitle(QStringLiteral("Web page"));
    auto *layout = new QVBoxLayout(m_surface);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    watch();
}

WebViewHost::~WebViewHost()
{
    // Their windows are children of the outer window's: they go first.
    delete m_surface;
    delete m_frame.data();
}

bool WebViewHost::event(QEvent *event)
{
    if (!m_ownWindow)
        return QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
        place();
        break;
    case QEvent::ParentChange:
        watch();
        place();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void WebViewHost::adoptSurfaceWindow()
{
    // Synchronously, before Qt maps the new window where the window manager
    // would place it.
    QWindow *own = m_surface->windowHandle();
    if (own && m_frame && own->parent() != m_frame)
        own->setParent(m_frame);
    watchLater();
}

bool WebViewHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_surface) {
        if (event->type() == QEvent::WinIdChange)
            adoptSurfaceWindow();
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        place();
        break;
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
    case QEvent::ParentChange:
        watchLater();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void WebViewHost::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    if (m_leaving)
        return;
    if (!m_ownWindow) {
        // Tab or Shift+Tab onto the host enters the page.
        const Qt::FocusReason reason = event->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
            if (QWidget *target = pageTarget())
                target->setFocus(reason);
        return;
    }
    if (event->reason() == Qt::ActiveWindowFocusReason) {
        // The window came back with the page's stop as its focus: the page
        // takes the keyboard again, unless the click that brought the window
        // back put it elsewhere.
        QTimer::singleShot(0, this, [this] {
            if (hasFocus())
                enterPage(Qt::ActiveWindowFocusReason);
        });
        return;
    }
    enterPage(event->reason());
}

QWidget *WebViewHost::pageTarget() const
{
    if (QWidget *last = m_surface->focusWidget())
        return last;
    for (QWidget *w : m_surface->findChildren<QWidget *>()) {
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus)
            return w;
    }
    return nullptr;
}

void WebViewHost::enterPage(Qt::FocusReason reason)
{
    if (!m_surface->isVisible())
        return;
    // The host is only a stop on the way: the page takes the keyboard.
    QWidget *target = pageTarget();
    QWindow *own = m_surface->windowHandle();
    if (!target || !own)
        return;
    // The page starts at its first stop (or its last, going backwards) only
    // when its widget gets the focus for that reason in an active window:
    // given before the window is active, the focus would arrive later for
    // the window's activation instead.
    QPointer<QWidget> to = target;
    auto focus = [this, to, reason] {
        if (!to)
            return;
        if (to->hasFocus())
            to->clearFocus();
        to->setFocus(reason);
        // Qt counts the outer window as the active one (the page's window
        // lies inside it), so the focus is only recorded: the page hears of
        // it, and where it was entered from, only by this event.
        if (!to->hasFocus()) {
            QFocusEvent in(QEvent::FocusIn, reason);
            QCoreApplication::sendEvent(to, &in);
            m_pageToldFocus = to;
        }
    };
    disconnect(m_activation);
    if (QGuiApplication::focusWindow() == own) {
        focus();
        return;
    }
    m_activation = connect(qApp, &QGuiApplication::focusWindowChanged, this, [this, own, focus](QWindow *now) {
        if (now != own)
            return;
        disconnect(m_activation);
        // After the widgets have heard of the activation too.
        QTimer::singleShot(0, this, focus);
    });
    own->requestActivate();
}

void WebViewHost::tellPageFocusLost(Qt::FocusReason reason)
{
    // The page hears that it lost the keyboard, as it heard it got it.
    if (QPointer<QWidget> inPage = std::exchange(m_pageToldFocus, nullptr)) {
        QFocusEvent out(QEvent::FocusOut, reason);
        QCoreApplication::sendEvent(inPage, &out);
    }
}

void WebViewHost::leavePage(bool next)
{
    QWidget *top = window();
    tellPageFocusLost(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    m_leaving = true;
    top->activateWindow();
    setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // From the host on, as the window's own Tab order goes.
    focusNextPrevChild(next);
    m_leaving = false;
}

void WebViewHost::watchLater()
{
    if (m_watchPending)
        return;
    m_watchPending = true;
    QTimer::singleShot(0, this, [this] {
        m_watchPending = false;
        watch();
        place();
    });
}

// Whatever moves the host within its window, or may lie over it: every
// ancestor up to the window, and every widget beside the host or beside one
// of its ancestors.
void WebViewHost::watch()
{
    for (const QPointer<QWidget> &w : std::as_const(m_watched))
        if (w)
            w->removeEventFilter(this);
    m_watched.clear();
    for (QWidget *w = this; w && !w->isWindow(); w = w->parentWidget()) {
        QWidget *parent = w->parentWidget();
        if (!parent)
            break;
        parent->installEventFilter(this);
        m_watched.append(parent);
        for (QObject *child : parent->children()) {
            auto *sibling = qobject_cast<QWidget *>(child);
            if (sibling && sibling != w && !sibling->isWindow()) {
                sibling->installEventFilter(this);
                m_watched.append(sibling);
            }
        }
    }
}

QRegion WebViewHost::shownRegion() const
{
    QWidget *top = window();
    const QPoint origin = mapTo(top, QPoint());
    QRegion shown(rect());
    for (const QWidget *w = this; w && !w->isWindow(); w = w->parentWidget()) {
        const QWidget *parent = w->parentWidget();
        if (!parent)
            break;
        // Clipped by each ancestor…
        shown &= QRect(parent->mapTo(top, QPoint()) - origin, parent->size());
        // …and covered by the widgets stacked above at each level.
        const QObjectList &children = parent->children();
        for (qsizetype i = children.indexOf(const_cast<QWidget *>(w)) + 1; i > 0 && i < children.size(); ++i) {
            const auto *above = qobject_cast<const QWidget *>(children.at(i));
            if (above && !above->isWindow() && above->isVisible())
                shown -= QRect(above->mapTo(top, QPoint()) - origin, above->size());
        }
    }
    return shown;
}

void WebViewHost::place()
{
    if (m_placing)
        return;
    m_placing = true;
    QWidget *top = window();
    QWindow *topWindow = top->windowHandle();
    const QRegion shown = isVisible() && topWindow ? shownRegion() : QRegion();
    if (shown.isEmpty()) {
        // Hidden, the page also knows it is not seen (and stops drawing).
        if (m_surface->isVisible())
            m_surface->hide();
        if (m_frame && m_frame->isVisible())
            m_frame->hide();
        m_placing = false;
        return;
    }
    // The page's window sits in a plain window of ours, not directly in the
    // outer widget window: Qt hands the focus and the keys of a widget window
    // whose parent is a widget window to that parent (as for native child
    // widgets), and the page would never get the keyboard.
    if (!m_frame)
        m_frame = new QWindow;
    if (m_frame->parent() != topWindow) {
        m_frame->setParent(topWindow);
        // Should the outer window go before the host, the page's windows
        // are taken out of it rather than deleted with it under the page.
        disconnect(m_topGone);
        m_topGone = connect(topWindow, &QObject::destroyed, this, [this] {
            if (m_frame) {
                m_frame->hide();
                m_frame->setParent(nullptr);
            }
        });
    }
    m_frame->setGeometry(QRect(mapTo(top, QPoint()), size()));
    m_frame->setMask(shown == QRegion(rect()) ? QRegion() : shown);
    (void)m_surface->winId();
    QWindow *own = m_surface->windowHandle();
    if (own->parent() != m_frame)
        own->setParent(m_frame);
    m_surface->setGeometry(rect());
    if (!m_surface->isVisible())
        m_surface->show();
    if (!m_frame->isVisible())
        m_frame->show();
    m_placing = false;
}

} // namespace kestrow::files

#include "files/WebViewHost.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace kestrow::files {

WebViewHost::WebViewHost(QWidget *parent) : QWidget(parent)
{
    // A widget window of its own, not even a child object of the host: Qt
    // looks through a window's whole tree of child objects for web views
    // when it makes the window's native window, and would compose it through
    // OpenGL again. The host deletes it.
    m_surface = new QWidget(nullptr, Qt::FramelessWindowHint);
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

bool WebViewHost::eventFilter(QObject *watched, QEvent *event)
{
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

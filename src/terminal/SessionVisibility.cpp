#include "terminal/SessionVisibility.h"

#include <QEvent>
#include <QVariant>
#include <QWidget>

namespace kestrow {

namespace {

constexpr char Property[] = "kestrow.sessionIsVisible";

std::vector<SessionVisibilityWatcher *> &watchers()
{
    static std::vector<SessionVisibilityWatcher *> all;
    return all;
}

void updateWatchers()
{
    // A changed value reaches every reader below the writer; the list is
    // short (a few readers per tab), so each is simply read again.
    const std::vector<SessionVisibilityWatcher *> all = watchers();
    for (SessionVisibilityWatcher *watcher : all) {
        const auto &current = watchers();
        if (std::find(current.begin(), current.end(), watcher) != current.end())
            watcher->update();
    }
}

} // namespace

bool sessionIsVisible(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(Property);
        if (value.isValid() && !value.toBool())
            return false;
    }
    return true;
}

void setSessionIsVisible(QWidget *widget, bool visible)
{
    if (!widget)
        return;
    const QVariant old = widget->property(Property);
    if (old.isValid() && old.toBool() == visible)
        return;
    widget->setProperty(Property, visible);
    updateWatchers();
}

void clearSessionIsVisible(QWidget *widget)
{
    if (!widget || !widget->property(Property).isValid())
        return;
    widget->setProperty(Property, QVariant());
    updateWatchers();
}

SessionVisibilityWatcher::SessionVisibilityWatcher(QWidget *reader) : QObject(reader), m_reader(reader)
{
    m_value = sessionIsVisible(reader);
    watchAncestors();
    watchers().push_back(this);
}

SessionVisibilityWatcher::~SessionVisibilityWatcher()
{
    auto &all = watchers();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void SessionVisibilityWatcher::update()
{
    const bool value = m_reader && sessionIsVisible(m_reader);
    if (value == m_value)
        return;
    m_value = value;
    emit changed(value);
}

void SessionVisibilityWatcher::watchAncestors()
{
    for (const QPointer<QWidget> &w : m_watched) {
        if (w)
            w->removeEventFilter(this);
    }
    m_watched.clear();
    for (QWidget *w = m_reader.data(); w; w = w->parentWidget()) {
        w->installEventFilter(this);
        m_watched.emplace_back(w);
    }
}

bool SessionVisibilityWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ParentChange) {
        watchAncestors();
        update();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kestrow

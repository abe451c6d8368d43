#include "workspace/PromptPresence.h"

#include "quorl/session/QuorlSession.h"

#include <QEvent>
#include <QWidget>

namespace kestrow::workspace {

namespace {

// The tracker a widget carries for everything below it.
class TrackerHolder final : public QObject {
public:
    TrackerHolder(QWidget *owner, PromptTracker tracker) : QObject(owner), tracker(std::move(tracker)) {}
    PromptTracker tracker;
};

TrackerHolder *holderOf(const QWidget *widget)
{
    // The holder has no meta-object of its own, so it is told apart by its C++ type.
    for (QObject *child : widget->children())
        if (auto *holder = dynamic_cast<TrackerHolder *>(child))
            return holder;
    return nullptr;
}

} // namespace

PromptTracker sessionPromptTracker(QuorlSession *session)
{
    QPointer<QuorlSession> weak(session);
    PromptTracker t;
    t.opened = [weak](const QUuid &id) {
        if (weak)
            weak->insertOpenPrompt(id);
    };
    t.closed = [weak](const QUuid &id) {
        if (weak)
            weak->removeOpenPrompt(id);
    };
    return t;
}

void setQuorlPromptTracker(QWidget *widget, std::optional<PromptTracker> tracker)
{
    if (!widget)
        return;
    delete holderOf(widget);
    if (tracker)
        new TrackerHolder(widget, std::move(*tracker));
}

std::optional<PromptTracker> quorlPromptTracker(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (const TrackerHolder *h = holderOf(w))
            return h->tracker;
    return std::nullopt;
}

PromptPresenceModifier::PromptPresenceModifier(QWidget *prompt, bool isOpen)
    : QObject(prompt), m_prompt(prompt), m_open(isOpen)
{
    prompt->installEventFilter(this);
    if (prompt->isVisible()) {
        m_tracker = quorlPromptTracker(prompt);
        report(m_open);
    }
}

PromptPresenceModifier::~PromptPresenceModifier()
{
    report(false);
}

void PromptPresenceModifier::setOpen(bool open)
{
    if (open == m_open)
        return;
    m_open = open;
    if (m_prompt && m_prompt->isVisible())
        report(open);
}

bool PromptPresenceModifier::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_prompt) {
        if (event->type() == QEvent::Show) {
            m_tracker = quorlPromptTracker(m_prompt);
            report(m_open);
        } else if (event->type() == QEvent::Hide) {
            report(false);
        }
    }
    return QObject::eventFilter(watched, event);
}

void PromptPresenceModifier::report(bool open)
{
    // Only the tracker read when the widget appeared: on the way out the
    // widgets above may be half destroyed already.
    if (!m_tracker)
        return;
    const auto &f = open ? m_tracker->opened : m_tracker->closed;
    if (f)
        f(m_id);
}

} // namespace kestrow::workspace

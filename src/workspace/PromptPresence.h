#pragma once

#include "terminal/Prompts.h"

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <optional>

class QWidget;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

// The tracker a workspace screen gives the prompts inside it: opening a
// prompt adds its id to the session's open prompts, closing removes it.
// Holds the session weakly; once the session is gone both do nothing.
PromptTracker sessionPromptTracker(QuorlSession *session);

// The tracker for everything inside `widget` (none removes it). Set once by
// the workspace screen on itself.
void setQuorlPromptTracker(QWidget *widget, std::optional<PromptTracker> tracker);
// The tracker of the nearest widget at or above `widget` that has one; none
// outside a workspace screen, where prompts report to nobody.
std::optional<PromptTracker> quorlPromptTracker(const QWidget *widget);

// Reports one prompt, shown by a widget, to the tracker above that widget:
// on each change of `isOpen` and whenever the widget appears it reports its
// open state under one id kept for its life; when the widget disappears
// (hidden or destroyed) it reports closed. Reporting the same state twice is
// harmless, since the session collects ids in a set.
class PromptPresenceModifier : public QObject {
    Q_OBJECT
public:
    // Owned by `prompt`, the widget that shows the prompt.
    explicit PromptPresenceModifier(QWidget *prompt, bool isOpen = false);
    ~PromptPresenceModifier() override;

    void setOpen(bool open);
    bool isOpen() const { return m_open; }
    const QUuid &id() const { return m_id; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void report(bool open);

    QPointer<QWidget> m_prompt;
    bool m_open = false;
    // Read from the widget tree when the widget appears, so a report after the
    // widget has left its parent still reaches the screen it was shown in.
    std::optional<PromptTracker> m_tracker;
    QUuid m_id = QUuid::createUuid();
};

} // namespace kestrow::workspace

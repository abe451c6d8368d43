#pragma once

// The prompts and confirmations of the navigation views (new, rename and
// close space, close group, new worktree, delete checkout, new and rename
// tab) and the per-space context menu that builds them. Each action holds the
// session weakly; every word it hands quorl goes through QuorlClient, which
// quotes it.

#include "quorl/QuorlRecords.h"
#include "terminal/Prompts.h"

#include <QPointer>

#include <functional>

class QMenu;
class QWidget;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

// "New Space": creates the space (the session selects it), then runs
// `afterCreated` when given and the creation succeeded.
NamePrompt newSpacePrompt(QuorlSession *session, std::function<void()> afterCreated = {});
NamePrompt renameSpacePrompt(QuorlSession *session, const QuorlWorkspace &workspace);
// "Close “name”?": closes the space; quorl's answer that the space heads open
// worktree spaces leads to groupCloseFollowUp.
ConfirmPrompt closeSpaceConfirmation(QuorlSession *session, const QuorlWorkspace &workspace);
ConfirmPrompt groupCloseFollowUp(QuorlSession *session, const QuorlWorkspace &workspace);
// The context menu's "Close Group…".
ConfirmPrompt groupCloseConfirmation(QuorlSession *session, const QuorlWorkspace &workspace);
NamePrompt newWorktreePrompt(QuorlSession *session, const QuorlWorkspace &workspace);
// Deletes a linked worktree's checkout; a dirty checkout leads to
// forcedDeleteConfirmation.
ConfirmPrompt deleteCheckoutConfirmation(QuorlSession *session, const QuorlWorkspace &workspace);
ConfirmPrompt forcedDeleteConfirmation(QuorlSession *session, const QuorlWorkspace &workspace);

// "New Tab", proposing the next number; confirming it unchanged lets quorl
// number the tab.
NamePrompt newTabPrompt(QuorlSession *session);
NamePrompt renameTabPrompt(QuorlSession *session, const QuorlTab &tab);

// After a prompt closes: gives the terminal its keyboard back when the
// prompt took it, and clears the session's keyboardResumable.
void resumeKeyboard(QuorlSession *session);

// Where the context menu hands what it builds.
struct SpaceMenuCallbacks {
    std::function<void(NamePrompt)> prompt;
    std::function<void(ConfirmPrompt)> confirm;
    std::function<void(QuorlWorkspace)> openWorktree;
};

// The menu of one space, by its kind: rename, new and open worktree, close,
// close group, delete checkout.
QMenu *workspaceContextMenu(QWidget *parent, QuorlSession *session, const QuorlWorkspace &workspace,
                            SpaceMenuCallbacks callbacks);

class WorktreePicker;

// The prompt, confirmation and worktree sheet of one navigation view (the
// sidebar, the overview), each shown over `owner` and counted as an open
// prompt of the session while it shows.
class SpacePromptViews {
public:
    // `afterNamePrompt` runs when a name prompt closes.
    SpacePromptViews(QWidget *owner, QuorlSession *session, std::function<void()> afterNamePrompt);

    void showPrompt(NamePrompt prompt);
    void showConfirm(ConfirmPrompt prompt);
    // Replaces a sheet already open.
    void openWorktreePicker(const QuorlWorkspace &primary);

    NamePromptView *names() const { return m_names; }
    ConfirmPromptView *confirms() const { return m_confirms; }
    WorktreePicker *picker() const;

private:
    QWidget *m_owner;
    QPointer<QuorlSession> m_session;
    NamePromptView *m_names;
    ConfirmPromptView *m_confirms;
    QPointer<WorktreePicker> m_picker;
};

} // namespace kestrow::workspace

#include "workspace/SpacePrompts.h"

#include "quorl/WorkspaceGroups.h"
#include "quorl/session/QuorlSession.h"
#include "workspace/NavigationRules.h"
#include "workspace/PromptPresence.h"
#include "workspace/WorktreePicker.h"
#include "workspace/ScreenText.h"

#include <QMenu>
#include <QPointer>

namespace kestrow::workspace {

namespace {

using Outcome = QuorlDecode::Result<void>;
using Session = QPointer<QuorlSession>;

QuorlDecode::Failure sessionGone()
{
    return QuorlDecode::Failure::link(QObject::tr("The connection to the host has ended."));
}

Result<> asNameResult(const Outcome &outcome)
{
    if (outcome)
        return {};
    return fail(outcome.error().description());
}

// Runs one quorl command, then reloads the spaces with re-selection on so a
// closed selected space is replaced. Nothing is reloaded after a failure.
QCoro::Task<Outcome> runThenReload(Session session, QStringList words)
{
    if (!session)
        co_return std::unexpected(sessionGone());
    const QuorlClient client = session->client();
    const auto out = co_await client.run(std::move(words));
    if (!out)
        co_return std::unexpected(out.error());
    if (session)
        co_await session->refreshWorkspaces(true);
    co_return Outcome();
}

QCoro::Task<Result<>> createSpace(Session session, QString label, std::function<void()> after)
{
    if (!session)
        co_return fail(sessionGone().description());
    const Outcome outcome = co_await session->createWorkspace(std::move(label));
    if (outcome && after)
        after();
    co_return asNameResult(outcome);
}

QCoro::Task<Result<>> renameSpace(Session session, QString workspaceId, QString current, QString label)
{
    if (label == current)
        co_return Result<>();
    if (!session)
        co_return fail(sessionGone().description());
    co_return asNameResult(co_await session->renameWorkspace(std::move(workspaceId), std::move(label)));
}

QCoro::Task<Result<>> createWorktree(Session session, QString workspaceId, QString branch)
{
    if (!session)
        co_return fail(sessionGone().description());
    const QuorlClient client = session->client();
    const auto created = co_await client.createWorktree(std::move(workspaceId), std::move(branch));
    if (!created)
        co_return fail(created.error().description());
    // The reload and the selection report nothing.
    if (session)
        co_await session->refreshWorkspaces(false);
    if (session)
        co_await session->selectWorkspace(created->workspace.workspaceId);
    co_return Result<>();
}

QCoro::Task<Result<>> createTab(Session session, QString proposed, QString label)
{
    if (!session)
        co_return fail(sessionGone().description());
    // Unchanged, quorl numbers the tab itself.
    std::optional<QString> given;
    if (!label.isEmpty() && label != proposed)
        given = label;
    co_return asNameResult(co_await session->newTab(given));
}

QCoro::Task<Result<>> renameTab(Session session, QString tabId, QString current, QString label)
{
    if (label == current)
        co_return Result<>();
    if (!session)
        co_return fail(sessionGone().description());
    co_return asNameResult(co_await session->renameTab(std::move(tabId), std::move(label)));
}

qsizetype linkedCount(QuorlSession *session, const QuorlWorkspace &workspace)
{
    return session ? WorkspaceGroups::linkedWorktrees(workspace, session->workspaces()).size() : 0;
}

QString quoted(const QString &name)
{
    return QStringLiteral("“") + name + QStringLiteral("”");
}

QString checkoutPath(const QuorlWorkspace &workspace)
{
    return workspace.worktree ? workspace.worktree->checkoutPath : QString();
}

} // namespace

NamePrompt newSpacePrompt(QuorlSession *session, std::function<void()> afterCreated)
{
    NamePrompt p;
    p.title = QObject::tr("New Space");
    p.confirm = QObject::tr("Create");
    p.placeholder = QObject::tr("Name");
    p.failureTitle = QObject::tr("Couldn't create space");
    p.action = [s = Session(session), afterCreated](QString name) { return createSpace(s, std::move(name), afterCreated); };
    return p;
}

NamePrompt renameSpacePrompt(QuorlSession *session, const QuorlWorkspace &workspace)
{
    NamePrompt p;
    p.title = QObject::tr("Rename Space");
    p.confirm = QObject::tr("Rename");
    p.initial = workspace.displayName();
    p.placeholder = QObject::tr("Name");
    p.failureTitle = QObject::tr("Couldn't rename space");
    p.action = [s = Session(session), id = workspace.workspaceId, current = workspace.displayName()](QString name) {
        return renameSpace(s, id, current, std::move(name));
    };
    return p;
}

ConfirmPrompt closeSpaceConfirmation(QuorlSession *session, const QuorlWorkspace &workspace)
{
    ConfirmPrompt p;
    p.title = QStringLiteral("Close ") + quoted(workspace.displayName()) + QStringLiteral("?");
    switch (WorkspaceGroups::kind(workspace)) {
    case QuorlWorkspace::Kind::linkedWorktree:
        p.message = QObject::tr("The checkout stays on disk. Use Delete Worktree Checkout to remove it.");
        break;
    case QuorlWorkspace::Kind::repoPrimary:
        p.message = QObject::tr("Worktree spaces stay open.");
        break;
    case QuorlWorkspace::Kind::plain:
        p.message = QObject::tr("Its panes and running programs are closed.");
        break;
    }
    p.confirm = QObject::tr("Close");
    p.destructive = true;
    p.failureTitle = QObject::tr("Couldn't close space");
    const Session s(session);
    p.action = [s, id = workspace.workspaceId] {
        return runThenReload(s, {QStringLiteral("workspace"), QStringLiteral("close"), id});
    };
    p.followUp = [s, workspace](const QuorlError &error) -> std::optional<ConfirmPrompt> {
        if (error.code != QLatin1String("workspace_group_close_required"))
            return std::nullopt;
        return groupCloseFollowUp(s, workspace);
    };
    return p;
}

ConfirmPrompt groupCloseFollowUp(QuorlSession *session, const QuorlWorkspace &workspace)
{
    const qsizetype n = linkedCount(session, workspace);
    ConfirmPrompt p;
    p.title = quoted(workspace.displayName()) + QStringLiteral(" has %1 open worktree space").arg(n)
              + (n == 1 ? QString() : QStringLiteral("s"));
    p.message = QObject::tr("Close the group together? Checkouts stay on disk.");
    p.confirm = QObject::tr("Close Group");
    p.destructive = true;
    p.failureTitle = QObject::tr("Couldn't close group");
    p.action = [s = Session(session), id = workspace.workspaceId] {
        return runThenReload(s, {QStringLiteral("workspace"), QStringLiteral("close"), id, QStringLiteral("--group")});
    };
    return p;
}

ConfirmPrompt groupCloseConfirmation(QuorlSession *session, const QuorlWorkspace &workspace)
{
    const qsizetype n = linkedCount(session, workspace);
    ConfirmPrompt p = groupCloseFollowUp(session, workspace);
    p.title = QStringLiteral("Close ") + quoted(workspace.displayName()) + QStringLiteral(" and its %1 worktree space").arg(n)
              + (n == 1 ? QString() : QStringLiteral("s")) + QStringLiteral("?");
    p.message = QObject::tr("Checkouts stay on disk.");
    return p;
}

NamePrompt newWorktreePrompt(QuorlSession *session, const QuorlWorkspace &workspace)
{
    NamePrompt p;
    p.title = QObject::tr("New Worktree");
    p.confirm = QObject::tr("Create");
    p.placeholder = QObject::tr("Branch");
    p.failureTitle = QObject::tr("Couldn't create worktree");
    p.action = [s = Session(session), id = workspace.workspaceId](QString branch) {
        return createWorktree(s, id, std::move(branch));
    };
    return p;
}

ConfirmPrompt deleteCheckoutConfirmation(QuorlSession *session, const QuorlWorkspace &workspace)
{
    ConfirmPrompt p;
    p.title = QStringLiteral("Delete the worktree checkout for ") + quoted(workspace.displayName()) + QStringLiteral("?");
    p.message = checkoutPath(workspace) + QStringLiteral(" will be deleted. The branch is kept.");
    p.confirm = QObject::tr("Delete");
    p.destructive = true;
    p.failureTitle = QObject::tr("Couldn't delete worktree");
    const Session s(session);
    p.action = [s, id = workspace.workspaceId] {
        return runThenReload(s, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--workspace"), id});
    };
    p.followUp = [s, workspace](const QuorlError &error) -> std::optional<ConfirmPrompt> {
        if (error.code != QLatin1String("dirty_worktree_requires_force"))
            return std::nullopt;
        return forcedDeleteConfirmation(s, workspace);
    };
    return p;
}

ConfirmPrompt forcedDeleteConfirmation(QuorlSession *session, const QuorlWorkspace &workspace)
{
    ConfirmPrompt p;
    p.title = quoted(workspace.displayName()) + QStringLiteral(" has uncommitted changes. Delete anyway?");
    p.message = QStringLiteral("Modified and untracked files in ") + checkoutPath(workspace) + QStringLiteral(" will be lost.");
    p.confirm = QObject::tr("Delete Anyway");
    p.destructive = true;
    p.failureTitle = QObject::tr("Couldn't delete worktree");
    p.action = [s = Session(session), id = workspace.workspaceId] {
        return runThenReload(s, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--workspace"), id,
                                 QStringLiteral("--force")});
    };
    return p;
}

NamePrompt newTabPrompt(QuorlSession *session)
{
    const QString proposed = QString::number((session ? session->tabs().size() : 0) + 1);
    NamePrompt p;
    p.title = QObject::tr("New Tab");
    p.confirm = QObject::tr("Create");
    p.initial = proposed;
    p.placeholder = QObject::tr("Name");
    p.failureTitle = QObject::tr("Couldn't create tab");
    p.action = [s = Session(session), proposed](QString label) { return createTab(s, proposed, std::move(label)); };
    return p;
}

NamePrompt renameTabPrompt(QuorlSession *session, const QuorlTab &tab)
{
    NamePrompt p;
    p.title = QObject::tr("Rename Tab");
    p.confirm = QObject::tr("Rename");
    p.initial = tab.displayName();
    p.placeholder = QObject::tr("Name");
    p.failureTitle = QObject::tr("Couldn't rename tab");
    p.action = [s = Session(session), id = tab.tabId, current = tab.displayName()](QString label) {
        return renameTab(s, id, current, std::move(label));
    };
    return p;
}

void resumeKeyboard(QuorlSession *session)
{
    if (!session)
        return;
    if (session->terminalKeyboard() == std::optional<bool>(false) && session->keyboardResumable()) {
        session->setInputMode(TerminalInputMode::keyboard);
        session->setKeyboardRequested(true);
    }
    session->setKeyboardResumable(false);
}

QMenu *workspaceContextMenu(QWidget *parent, QuorlSession *session, const QuorlWorkspace &workspace,
                            SpaceMenuCallbacks callbacks)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("quorl.workspace.menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QuorlWorkspace::Kind kind = WorkspaceGroups::kind(workspace);
    const Session s(session);
    auto item = [menu](const QString &symbol, const QString &text, auto slot) {
        QAction *a = menu->addAction(symbolGlyph(symbol) + QStringLiteral("  ") + menuSafe(text));
        a->setProperty("symbol", symbol);
        QObject::connect(a, &QAction::triggered, menu, slot);
        return a;
    };
    item(QStringLiteral("pencil"), QObject::tr("Rename…"), [s, workspace, callbacks] {
        if (callbacks.prompt)
            callbacks.prompt(renameSpacePrompt(s, workspace));
    });
    if (kind != QuorlWorkspace::Kind::linkedWorktree) {
        QAction *newWorktree = item(QStringLiteral("arrow.triangle.branch"), QObject::tr("New Worktree…"), [s, workspace, callbacks] {
            if (callbacks.prompt)
                callbacks.prompt(newWorktreePrompt(s, workspace));
        });
        newWorktree->setObjectName(QStringLiteral("quorl.worktree.new"));
        item(QStringLiteral("folder"), QObject::tr("Open Worktree…"), [workspace, callbacks] {
            if (callbacks.openWorktree)
                callbacks.openWorktree(workspace);
        });
    }
    menu->addSeparator();
    item(QStringLiteral("xmark"), QObject::tr("Close…"), [s, workspace, callbacks] {
        if (callbacks.confirm)
            callbacks.confirm(closeSpaceConfirmation(s, workspace));
    })->setProperty("destructive", true);
    if (kind == QuorlWorkspace::Kind::repoPrimary && linkedCount(session, workspace) > 0)
        item(QStringLiteral("xmark.square.fill"), QObject::tr("Close Group…"), [s, workspace, callbacks] {
            if (callbacks.confirm)
                callbacks.confirm(groupCloseConfirmation(s, workspace));
        })->setProperty("destructive", true);
    if (kind == QuorlWorkspace::Kind::linkedWorktree)
        item(QStringLiteral("trash"), QObject::tr("Delete Worktree Checkout…"), [s, workspace, callbacks] {
            if (callbacks.confirm)
                callbacks.confirm(deleteCheckoutConfirmation(s, workspace));
        })->setProperty("destructive", true);
    return menu;
}

SpacePromptViews::SpacePromptViews(QWidget *owner, QuorlSession *session, std::function<void()> afterNamePrompt)
    : m_owner(owner)
    , m_session(session)
    , m_names(new NamePromptView(owner, std::move(afterNamePrompt)))
    , m_confirms(new ConfirmPromptView(owner))
{
}

WorktreePicker *SpacePromptViews::picker() const
{
    return m_picker;
}

void SpacePromptViews::showPrompt(NamePrompt prompt)
{
    m_names->setTracker(quorlPromptTracker(m_owner));
    m_names->setPrompt(std::move(prompt));
}

void SpacePromptViews::showConfirm(ConfirmPrompt prompt)
{
    m_confirms->setTracker(quorlPromptTracker(m_owner));
    m_confirms->setPrompt(std::move(prompt));
}

void SpacePromptViews::openWorktreePicker(const QuorlWorkspace &primary)
{
    if (m_picker)
        m_picker->close();
    auto *picker = new WorktreePicker(m_session, primary, m_owner);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    // Open while the sheet shows.
    new PromptPresenceModifier(picker, true);
    m_picker = picker;
    picker->open();
}

} // namespace kestrow::workspace

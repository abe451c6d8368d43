// The sidebar, the rail, the tab bar, the screen buttons, the overview and
// the worktree picker of a live workspace screen against the quorl stand-in,
// whose spaces sit in a real git repository. Each command the views send is
// checked in the stand-in's argv log.
#include "NavigationTestSupport.h"

#include "ssh/views/RendererAwareTerminalView.h"
#include "vt/TerminalView.h"
#include "workspace/ShortcutBadge.h"
#include "workspace/NavigationRules.h"
#include "workspace/OverviewTransition.h"
#include "workspace/QuorlSidebar.h"
#include "workspace/QuorlSidebarRail.h"
#include "workspace/QuorlTabBar.h"
#include "workspace/WorkspaceOverviewView.h"
#include "workspace/WorktreePicker.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using namespace kestrow::workspace;
using Kind = QuorlSession::Phase::Kind;

namespace {

// Adds spaces x4…x`last`, each with one tab, to the stand-in's state.
void addSpaces(QuorlStandIn &standIn, int last)
{
    QJsonObject state = standIn.state();
    QJsonArray workspaces = state.value("workspaces").toArray();
    QJsonArray tabs = state.value("tabs").toArray();
    for (int i = 4; i <= last; ++i) {
        const QString id = QStringLiteral("x%1").arg(i);
        workspaces.append(QJsonObject{{"workspace_id", id}, {"label", id}, {"number", i}, {"active_tab_id", "t" + id},
                                      {"focused", false}});
        tabs.append(QJsonObject{{"tab_id", "t" + id}, {"workspace_id", id}, {"number", 1}, {"focused", true}});
    }
    state.insert("workspaces", workspaces);
    state.insert("tabs", tabs);
    standIn.setState(state);
}


struct Navigation : ::testing::Test, ScreenFixture {
    QString root;
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        root = QDir(standIn.home()).filePath("src");
        QDir().mkpath(root);
        ASSERT_TRUE(run("sh", {"-c", repositoryScript(root)}));
        seedRepositoryWorkspaces(standIn, root);
    }
    void TearDown() override { windDown(); }

    bool ready()
    {
        if (!startReady())
            return false;
        return waitUntil([&] { return session->workspaces().size() == 3 && sidebar() && sidebar()->rows().size() == 3; });
    }
    QuorlSidebar *sidebar() const { return qobject_cast<QuorlSidebar *>(view->sidebarContent()); }
    bool sent(const QStringList &words) const { return waitUntil([&] { return received(standIn.argvLog(), words); }); }
    QStringList ids() const
    {
        QStringList out;
        for (WorkspaceRow *r : sidebar()->rows())
            out << r->workspace().workspaceId;
        return out;
    }
};

TEST_F(Navigation, spacesGroupByWorktreeWithThePrimaryFirstAndItsBranchLabel)
{
    ASSERT_TRUE(ready());
    EXPECT_EQ(ids(), (QStringList{"w1", "w3", "w2"}));
    const QList<WorkspaceRow *> rows = sidebar()->rows();
    EXPECT_EQ(rows.at(0)->objectName(), "quorl.workspace.w1");
    EXPECT_EQ(rows.at(1)->property("depth").toInt(), 1);
    EXPECT_EQ(rows.at(2)->property("depth").toInt(), 0);
    // The group head names its branch; its worktree row does not.
    EXPECT_TRUE(waitUntil([&] { return sidebar()->row("w1")->accessibleName() == "main, trunk"; }))
        << sidebar()->row("w1")->accessibleName().toStdString();
    EXPECT_EQ(sidebar()->row("w3")->accessibleName(), "feat");
    EXPECT_TRUE(sidebar()->row("w1")->isSelected());
    EXPECT_EQ(sidebar()->row("w2")->accessibleDescription(), "Alt+3");
    EXPECT_TRUE(sidebar()->findChild<QWidget *>("quorl.sidebar.divider"));
    EXPECT_TRUE(sidebar()->findChild<QWidget *>("quorl.agents.empty")->isVisibleTo(sidebar()));

    // Hint badges only while the hints show; the accessibility hints always.
    sidebar()->setHintsVisible(true);
    auto badgeText = [&](QWidget *row) {
        for (ShortcutBadge *l : row->findChildren<ShortcutBadge *>("quorl.shortcutBadge"))
            if (l->isVisibleTo(row))
                return l->text();
        return QString();
    };
    EXPECT_EQ(badgeText(sidebar()->row("w3")), "Alt+2");
    sidebar()->setHintsVisible(false);
    EXPECT_EQ(badgeText(sidebar()->row("w3")), "");
}

TEST_F(Navigation, newRenameAndCloseSpaceSendTheirCommandsAndFollowTheSelection)
{
    ASSERT_TRUE(ready());
    QTest::mouseClick(sidebar()->findChild<QToolButton *>("quorl.space.new"), Qt::LeftButton);
    QString title;
    ASSERT_TRUE(answerNamePrompt(view.get(), "  notes  ", &title));
    EXPECT_EQ(title, "New Space");
    ASSERT_TRUE(sent({"workspace", "create", "--no-focus", "--label", "notes"}));
    ASSERT_TRUE(waitUntil([&] {
        return session->selectedWorkspaceId() && ids().size() == 4 && sidebar()->row(*session->selectedWorkspaceId())
               && sidebar()->row(*session->selectedWorkspaceId())->accessibleName() == "notes";
    }));
    const QString created = *session->selectedWorkspaceId();

    // Rename through the context menu; unchanged sends nothing.
    QMenu *menu = openContextMenu(sidebar()->row(created));
    ASSERT_TRUE(menu);
    EXPECT_EQ(itemTexts(menu), (QStringList{"Rename…", "New Worktree…", "Open Worktree…", "Close…"}));
    ASSERT_TRUE(trigger(menu, "Rename…"));
    QString initial;
    ASSERT_TRUE(answerNamePrompt(view.get(), "notes", &title, &initial));
    EXPECT_EQ(title, "Rename Space");
    EXPECT_EQ(initial, "notes");
    menu = openContextMenu(sidebar()->row(created));
    ASSERT_TRUE(trigger(menu, "Rename…"));
    ASSERT_TRUE(answerNamePrompt(view.get(), "a $(touch x) & b"));
    ASSERT_TRUE(sent({"workspace", "rename", created, "a $(touch x) & b"}));
    EXPECT_FALSE(QFile::exists(QDir(standIn.home()).filePath("x")));
    EXPECT_FALSE(received(standIn.argvLog(), {"workspace", "rename", created, "notes"}));
    ASSERT_TRUE(waitUntil([&] {
        return sidebar()->row(created) && sidebar()->row(created)->accessibleName() == "a $(touch x) & b";
    }));

    // Close: the selection moves to a space that still exists.
    menu = openContextMenu(sidebar()->row(created));
    ASSERT_TRUE(trigger(menu, "Close…"));
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    EXPECT_EQ(title, "Close “a $(touch x) & b”?");
    ASSERT_TRUE(sent({"workspace", "close", created}));
    ASSERT_TRUE(waitUntil([&] { return ids() == QStringList{"w1", "w3", "w2"}; }));
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() && *session->selectedWorkspaceId() != created; }));
}

TEST_F(Navigation, closingAPrimaryThatHeadsWorktreeSpacesAsksToCloseTheGroup)
{
    ASSERT_TRUE(ready());
    QMenu *menu = openContextMenu(sidebar()->row("w1"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(itemTexts(menu),
              (QStringList{"Rename…", "New Worktree…", "Open Worktree…", "Close…", "Close Group…"}));
    ASSERT_TRUE(trigger(menu, "Close…"));
    QString title;
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    EXPECT_EQ(title, "Close “main”?");
    ASSERT_TRUE(sent({"workspace", "close", "w1"}));
    // quorl declines; the follow-up takes the failure's place.
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    EXPECT_EQ(title, "“main” has 1 open worktree space");
    EXPECT_FALSE(openAlert(view.get(), "quorl.confirmPrompt.failure"));
    ASSERT_TRUE(sent({"workspace", "close", "w1", "--group"}));
    ASSERT_TRUE(waitUntil([&] { return ids() == QStringList{"w2"}; }));
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w2"); }));
}

TEST_F(Navigation, deletingADirtyCheckoutAsksAgainAndForcesTheRemoval)
{
    ASSERT_TRUE(ready());
    ASSERT_TRUE(run("sh", {"-c", "echo scratch > untracked.txt"}, root + "/repo-feature"));
    QMenu *menu = openContextMenu(sidebar()->row("w3"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(itemTexts(menu), (QStringList{"Rename…", "Close…", "Delete Worktree Checkout…"}));
    ASSERT_TRUE(trigger(menu, "Delete Worktree Checkout…"));
    QString title;
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    EXPECT_EQ(title, "Delete the worktree checkout for “feat”?");
    ASSERT_TRUE(sent({"worktree", "remove", "--workspace", "w3"}));
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    EXPECT_EQ(title, "“feat” has uncommitted changes. Delete anyway?");
    ASSERT_TRUE(sent({"worktree", "remove", "--workspace", "w3", "--force"}));
    EXPECT_TRUE(waitUntil([&] { return ids() == QStringList{"w1", "w2"}; }));
    EXPECT_FALSE(QDir(root + "/repo-feature").exists());
}

TEST_F(Navigation, aFailedCloseShowsQuorlsMessageAndChangesNothing)
{
    ASSERT_TRUE(ready());
    standIn.setKnob("fail", QJsonObject{{"workspace close", QJsonObject{{"code", "locked"}, {"message", "store is <b>locked</b>"}}}});
    QMenu *menu = openContextMenu(sidebar()->row("w2"));
    ASSERT_TRUE(trigger(menu, "Close…"));
    QString title;
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    QDialog *failure = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (failure = openAlert(view.get(), "quorl.confirmPrompt.failure")) != nullptr; }));
    EXPECT_EQ(failure->findChild<QLabel *>("quorl.confirmPrompt.failure.title")->text(), "Couldn't close space");
    auto *message = failure->findChild<QLabel *>("quorl.confirmPrompt.failure.message");
    EXPECT_EQ(message->text(), "store is <b>locked</b>");
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(ids(), (QStringList{"w1", "w3", "w2"}));
}

TEST_F(Navigation, theWorktreePickerListsTheRepositorysWorktreesAndOpensOne)
{
    ASSERT_TRUE(ready());
    QMenu *menu = openContextMenu(sidebar()->row("w1"));
    ASSERT_TRUE(trigger(menu, "Open Worktree…"));
    WorktreePicker *picker = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (picker = sidebar()->worktreePicker()) && picker->isVisible(); }));
    EXPECT_FALSE(session->openPrompts().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return picker->state() == WorktreePicker::State::listed; }));
    ASSERT_TRUE(sent({"worktree", "list", "--workspace", "w1"}));
    QPushButton *feature = nullptr;
    QPushButton *spare = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        feature = picker->findChild<QPushButton *>("quorl.worktree.feature");
        spare = picker->findChild<QPushButton *>("quorl.worktree.spare");
        return feature && spare;
    }));
    EXPECT_TRUE(feature->findChild<QLabel *>("quorl.worktree.openMarker")) << "already open as w3";
    EXPECT_FALSE(spare->findChild<QLabel *>("quorl.worktree.openMarker"));
    EXPECT_FALSE(picker->findChild<QPushButton *>("quorl.worktree.trunk")) << "the primary is not a linked worktree";

    spare->click();
    ASSERT_TRUE(sent({"worktree", "open", "--workspace", "w1", "--path", QDir(root + "/repo-spare").canonicalPath(),
                      "--no-focus"}));
    ASSERT_TRUE(waitUntil([&] { return !sidebar()->worktreePicker(); }));
    ASSERT_TRUE(waitUntil([&] { return ids().size() == 4; }));
    ASSERT_TRUE(session->selectedWorkspaceId());
    EXPECT_EQ(ids().at(2), *session->selectedWorkspaceId()) << "the new worktree space sits in main's group";
    EXPECT_TRUE(waitUntil([&] { return session->openPrompts().isEmpty(); }));

    // An already-open worktree switches to its space; quorl opens nothing.
    const qsizetype before = standIn.argvLog().size();
    menu = openContextMenu(sidebar()->row("w1"));
    ASSERT_TRUE(trigger(menu, "Open Worktree…"));
    ASSERT_TRUE(waitUntil([&] { return (picker = sidebar()->worktreePicker()) && picker->state() == WorktreePicker::State::listed; }));
    ASSERT_TRUE(waitUntil([&] { return (feature = picker->findChild<QPushButton *>("quorl.worktree.feature")); }));
    feature->click();
    ASSERT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w3"); }));
    EXPECT_TRUE(waitUntil([&] { return !sidebar()->worktreePicker(); }));
    for (const QStringList &argv : standIn.argvLog().mid(before))
        EXPECT_FALSE(argv.contains("open") && argv.contains("worktree")) << argv.join(' ').toStdString();
}

TEST_F(Navigation, aPlainSpacesWorktreeListFailureShowsTheErrorView)
{
    ASSERT_TRUE(ready());
    QMenu *menu = openContextMenu(sidebar()->row("w2"));
    ASSERT_TRUE(trigger(menu, "Open Worktree…"));
    WorktreePicker *picker = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (picker = sidebar()->worktreePicker()) && picker->state() == WorktreePicker::State::failed; }));
    EXPECT_EQ(picker->findChild<QLabel *>("quorl.worktreePicker.error.title")->text(), "Couldn't list worktrees");
    EXPECT_FALSE(picker->loadError()->isEmpty());
    picker->findChild<QPushButton *>("quorl.worktreePicker.cancel")->click();
    EXPECT_TRUE(waitUntil([&] { return !sidebar()->worktreePicker() && session->openPrompts().isEmpty(); }));
}

TEST_F(Navigation, theTabBarProposesTheNextNumberRenamesAndClosesTabs)
{
    ASSERT_TRUE(ready());
    QuorlTabBar *bar = view->tabBar();
    ASSERT_TRUE(waitUntil([&] { return bar->chips().size() == 2; }));
    EXPECT_EQ(bar->objectName(), "quorl.tabbar");
    EXPECT_TRUE(bar->chip("t1")->isSelected());
    EXPECT_TRUE(bar->chip("t1")->closeMark());
    EXPECT_FALSE(bar->chip("t2")->closeMark());
    EXPECT_TRUE(bar->zoomToggle()->isVisibleTo(bar)) << "two panes in t1";
    EXPECT_EQ(bar->chip("t2")->accessibleDescription(), "Ctrl+Alt+2");
    auto badge = [](QWidget *w) {
        for (ShortcutBadge *l : w->findChildren<ShortcutBadge *>("quorl.shortcutBadge"))
            if (l->isVisibleTo(w))
                return l->text();
        return QString();
    };
    auto chipBadge = [&](const char *id) {
        ShortcutBadge *b = bar->chip(id)->hintBadge();
        return b->isVisibleTo(bar) ? b->text() : QString();
    };
    EXPECT_EQ(chipBadge("t2"), "");
    view->setCommandHintsVisible(true);
    EXPECT_EQ(chipBadge("t2"), "Ctrl+Alt+2");
    EXPECT_EQ(badge(sidebar()->row("w1")), "Alt+1");
    // Chips are narrower than "Ctrl+Alt+N": the badges stand whole over the bar.
    for (TabChip *chip : bar->chips()) {
        SCOPED_TRACE(chip->objectName().toStdString());
        EXPECT_TRUE(wholeInSight(chip->hintBadge()));
        // Nor does one badge cover another.
        for (TabChip *other : bar->chips())
            if (other != chip)
                EXPECT_FALSE(chip->hintBadge()->geometry().intersects(other->hintBadge()->geometry()))
                    << other->objectName().toStdString();
    }
    if (const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty()) {
        // As the held keys show them: faded fully in.
        CommandHints *hints = commandHints(view.get());
        ASSERT_TRUE(hints);
        hints->setVisible(true);
        EXPECT_TRUE(waitUntil([&] { return bar->chip("t2")->hintBadge()->opacity() == 1.0; }));
        view->grab(QRect(QPoint(0, 0), QSize(view->width(), bar->mapTo(view.get(), QPoint(0, bar->height())).y() + 8)))
            .save(QDir(dir).filePath("tabbar-hints.png"));
        view->grab().save(QDir(dir).filePath("workspace-hints.png"));
        hints->setVisible(false);
        view->setCommandHintsVisible(true);
    }
    view->setCommandHintsVisible(false);
    EXPECT_EQ(chipBadge("t2"), "");

    // "+" proposes 3; confirmed unchanged, quorl numbers the tab.
    QTest::mouseClick(bar->findChild<QToolButton *>("quorl.tab.new"), Qt::LeftButton);
    QString title, initial;
    ASSERT_TRUE(answerNamePrompt(view.get(), "3", &title, &initial));
    EXPECT_EQ(title, "New Tab");
    EXPECT_EQ(initial, "3");
    ASSERT_TRUE(sent({"tab", "create", "--workspace", "w1", "--no-focus"}));
    ASSERT_TRUE(waitUntil([&] { return bar->chips().size() == 3 && bar->chips().at(2)->isSelected(); }));
    const QString third = bar->chips().at(2)->tab().tabId;

    bar->showNewTabPrompt();
    ASSERT_TRUE(answerNamePrompt(view.get(), "  logs ", &title, &initial));
    EXPECT_EQ(initial, "4");
    ASSERT_TRUE(sent({"tab", "create", "--workspace", "w1", "--no-focus", "--label", "logs"}));
    ASSERT_TRUE(waitUntil([&] { return bar->chips().size() == 4; }));

    QMenu *menu = openContextMenu(bar->chip(third));
    ASSERT_TRUE(menu);
    EXPECT_EQ(itemTexts(menu), (QStringList{"Rename…", "Close Tab"}));
    ASSERT_TRUE(trigger(menu, "Rename…"));
    ASSERT_TRUE(answerNamePrompt(view.get(), "build", &title, &initial));
    EXPECT_EQ(title, "Rename Tab");
    ASSERT_TRUE(sent({"tab", "rename", third, "build"}));

    menu = openContextMenu(bar->chip(third));
    ASSERT_TRUE(trigger(menu, "Close Tab"));
    ASSERT_TRUE(sent({"tab", "close", third}));
    EXPECT_TRUE(waitUntil([&] { return !bar->chip(third) && bar->chips().size() == 3; }));
}

// Keyboard alone and a screen reader: spaces and tabs take the focus with
// Tab, Space chooses the focused one, the menu key opens its menu, and they
// read as list items and page tabs with their selection.
TEST_F(Navigation, spacesAndTabsAreReachedWithTabAndReadAsListItemsAndPageTabs)
{
    ASSERT_TRUE(ready());
    QuorlTabBar *bar = view->tabBar();
    ASSERT_TRUE(waitUntil([&] { return bar->chips().size() == 2; }));
    QAccessibleInterface *chip = QAccessible::queryAccessibleInterface(bar->chip("t2"));
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->role(), QAccessible::PageTab);
    EXPECT_EQ(chip->text(QAccessible::Name), bar->chip("t2")->tab().displayName());
    EXPECT_FALSE(chip->state().selected);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(bar->chip("t1"))->state().selected);
    QAccessibleInterface *row = QAccessible::queryAccessibleInterface(sidebar()->row("w1"));
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    EXPECT_EQ(row->text(QAccessible::Name), "main, trunk");
    EXPECT_TRUE(row->state().selected);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(sidebar()->row("w2"))->state().selected);
    // Each pane's terminal is named by the pane's title and its space.
    const auto terminals = view->findChildren<RendererAwareTerminalView *>();
    ASSERT_FALSE(terminals.isEmpty());
    for (RendererAwareTerminalView *t : terminals) {
        const QString name = QAccessible::queryAccessibleInterface(t)->text(QAccessible::Name);
        EXPECT_TRUE(name.endsWith(", in main")) << name.toStdString();
    }

    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    sidebar()->row("w1")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(sidebar()->row("w1")->hasFocus());
    QStringList walked;
    for (int i = 0; i < 8 && QApplication::focusWidget(); ++i) {
        walked << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_TRUE(walked.contains("quorl.workspace.w3")) << walked.join(' ').toStdString();
    EXPECT_TRUE(walked.contains("quorl.workspace.w2")) << walked.join(' ').toStdString();

    bar->chip("t2")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(bar->chip("t2")->hasFocus());
    QTest::keyClick(bar->chip("t2"), Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return session->selectedTabId() == QStringLiteral("t2"); }));

    sidebar()->row("w2")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(sidebar()->row("w2"), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == QStringLiteral("w2"); }));
    ASSERT_TRUE(waitUntil([&] { return sidebar()->row("w2") && sidebar()->row("w2")->isSelected(); }));
    sidebar()->row("w2")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(sidebar()->row("w2"), Qt::Key_Menu);
    QMenu *menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QMenu *m : view->findChildren<QMenu *>())
            if (m->isVisible())
                menu = m;
        return menu != nullptr;
    }));
    EXPECT_TRUE(itemTexts(menu).contains("Rename…")) << itemTexts(menu).join(' ').toStdString();
    menu->close();
}

// Every stop of the Tab walk through the workspace screen is a control a
// screen reader can name (and the eye can see focused): the scroll areas
// that hold the tab chips and the space rows are no stops of their own.
TEST_F(Navigation, everyTabStopOfTheWorkspaceIsANamedControl)
{
    ASSERT_TRUE(ready());
    ASSERT_TRUE(waitUntil([&] { return view->tabBar()->chips().size() == 2; }));
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    sidebar()->row("w1")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(sidebar()->row("w1")->hasFocus());
    QStringList unnamed;
    QStringList walked;
    QList<QWidget *> stops;
    // Once round the window: Tab, and Ctrl+Tab to leave a terminal.
    for (int i = 0; i < 60 && QApplication::focusWidget(); ++i) {
        QWidget *at = QApplication::focusWidget();
        if (i > 0 && at == sidebar()->row("w1"))
            break;
        const QString name = QAccessible::queryAccessibleInterface(at)->text(QAccessible::Name);
        const QString what = at->metaObject()->className() + QStringLiteral(" ") + at->objectName();
        walked << what;
        stops << at;
        if (name.trimmed().isEmpty() && !unnamed.contains(what))
            unnamed << what;
        QTest::keyClick(at, Qt::Key_Tab, qobject_cast<TerminalView *>(at) ? Qt::ControlModifier : Qt::NoModifier);
    }
    EXPECT_TRUE(unnamed.isEmpty()) << "unnamed stops: " << unnamed.join(", ").toStdString()
                                   << "\nwalked: " << walked.join(", ").toStdString();

    // The stops come in reading order: the sidebar from top to bottom, the
    // tab bar from left to right, the panes from left to right, then the
    // Prompt below them; round the window once, from the sidebar's first stop.
    auto region = [&](QWidget *w) {
        if (view->sidebarColumn()->isAncestorOf(w))
            return 0;
        if (view->tabBar()->isAncestorOf(w))
            return 1;
        if (view->paneContainer()->isAncestorOf(w))
            return 2;
        return 3;
    };
    const qsizetype first = std::distance(stops.begin(), std::find_if(stops.begin(), stops.end(), [&](QWidget *w) {
        return region(w) == 0 && std::none_of(stops.begin(), stops.end(), [&](QWidget *o) {
                   return region(o) == 0 && o->mapTo(view.get(), QPoint()).y() < w->mapTo(view.get(), QPoint()).y();
               });
    }));
    ASSERT_LT(first, stops.size()) << walked.join(", ").toStdString();
    std::rotate(stops.begin(), stops.begin() + first, stops.end());
    walked.clear();
    for (QWidget *w : stops)
        walked << QString::number(region(w)) + QStringLiteral(":") + w->objectName();
    const std::string order = walked.join(", ").toStdString();
    EXPECT_EQ(region(stops.first()), 0) << order;
    EXPECT_EQ(region(stops.last()), 3) << order;
    int terminals = 0;
    int lastTerminalX = -1;
    for (int i = 1; i < stops.size(); ++i) {
        QWidget *a = stops.at(i - 1);
        QWidget *b = stops.at(i);
        const QPoint pa = a->mapTo(view.get(), QPoint());
        const QPoint pb = b->mapTo(view.get(), QPoint());
        ASSERT_LE(region(a), region(b)) << order;
        if (region(a) == 0 && region(b) == 0)
            EXPECT_LE(pa.y(), pb.y()) << order;
        if (region(a) == 1 && region(b) == 1)
            EXPECT_LT(pa.x(), pb.x()) << order;
        if (qobject_cast<TerminalView *>(b)) {
            // Each pane's header button comes just before its terminal.
            EXPECT_TRUE(qobject_cast<QToolButton *>(a) && region(a) == 2) << order;
            EXPECT_GT(pb.x(), lastTerminalX) << order;
            lastTerminalX = pb.x();
            ++terminals;
        }
    }
    EXPECT_EQ(terminals, 2) << order;
    EXPECT_EQ(stops.last()->objectName(), "input.mode.prompt") << order;
}

TEST_F(Navigation, theScreenButtonsSwitchScreensAndBackAndTheRailSelectsSpaces)
{
    ASSERT_TRUE(ready());
    // The tab bar's row; it stays built while another screen hides the terminals.
    auto button = [&](const QString &name) { return view->tabBar()->findChild<QToolButton *>(name); };
    ASSERT_TRUE(button("quorl.fileviewer"));
    EXPECT_FALSE(button("quorl.desktop")) << "no remote desktop offered";
    // Minimize, from the tab bar, minimizes the session's window.
    auto *minimize = view->tabBar()->findChild<QToolButton *>("session.minimize");
    ASSERT_TRUE(minimize);
    EXPECT_EQ(minimize->toolTip(), "Minimize");
    EXPECT_FALSE(view->window()->isMinimized());
    minimize->click();
    EXPECT_TRUE(waitUntil([&] { return view->window()->isMinimized(); }));
    view->window()->showNormal();
    ASSERT_TRUE(waitUntil([&] { return !view->window()->isMinimized(); }));

    // A poll that finds nothing new leaves the buttons, and the keyboard on one.
    QPointer<QToolButton> files = button("quorl.fileviewer");
    files->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    const int cycles = session->pollCycles();
    clock->advance(timings.poll);
    ASSERT_TRUE(waitUntil([&] { return session->pollCycles() > cycles; }));
    drainFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->hasFocus());

    button("quorl.fileviewer")->click();
    ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::files; }));
    ASSERT_TRUE(waitUntil([&] { return button("quorl.fileviewer.terminal") != nullptr; }));

    EXPECT_EQ(button("quorl.fileviewer.terminal")->toolTip(), "Back to the terminal");
    button("quorl.webpreview")->click();
    ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::web; }));
    ASSERT_TRUE(waitUntil([&] { return button("quorl.webpreview.terminal") != nullptr; }));
    button("quorl.webpreview.terminal")->click();
    ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::terminal; }));

    view->toggleSidebar();
    ASSERT_TRUE(waitUntil([&] { return view->sidebarContent()->objectName() == "quorl.sidebar.rail"; }));
    QToolButton *tile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tile = shown<QToolButton>("quorl.workspace.w2")) != nullptr; }));
    EXPECT_EQ(tile->toolTip(), plainToolTip("other"));
    EXPECT_EQ(tile->accessibleDescription(), "Alt+3");
    // The rail's badges are wider than its tiles; they float whole beside them.
    view->setCommandHintsVisible(true);
    for (QToolButton *t : view->sidebarContent()->findChildren<QToolButton *>())
        if (t->objectName().startsWith("quorl.workspace.") && t->isVisible()) {
            SCOPED_TRACE(t->objectName().toStdString());
            ShortcutBadge *badge = nullptr;
            for (ShortcutBadge *b : view->sidebarContent()->findChildren<ShortcutBadge *>())
                if (b->anchor() == t)
                    badge = b;
            ASSERT_TRUE(badge);
            EXPECT_TRUE(wholeInSight(badge));
        }
    view->setCommandHintsVisible(false);
    tile->click();
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w2"); }));
}

// The overview's one focus stop reads as a named list of the shown spaces;
// the keyboard highlight is its focused, selected child (what a screen
// reader is told when it moves: NavigationAccessibilityTest.cpp).
TEST_F(Navigation, theOverviewReadsAsAListOfSpacesWithTheHighlightAsItsFocusedChild)
{
    ASSERT_TRUE(ready());
    view->resize(1000, 700);
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    view->openOverview();
    auto *overview = qobject_cast<WorkspaceOverviewView *>(view->overview());
    ASSERT_TRUE(overview);
    ASSERT_TRUE(waitUntil([&] { return overview->columns() == 4 && overview->hasFocus(); }));
    ASSERT_EQ(overview->model()->highlighted(), std::optional<QString>("w1"));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(overview);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->text(QAccessible::Name), "Spaces overview");
    EXPECT_EQ(list->role(), QAccessible::List);
    // The spaces in the grid's order, then the header's controls.
    QStringList names;
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface *c = list->child(i); c && c->role() == QAccessible::ListItem) {
            names << c->text(QAccessible::Name);
            EXPECT_EQ(c->parent(), list);
            EXPECT_EQ(list->indexOfChild(c), i);
        }
    EXPECT_EQ(names, QStringList({"main", "feat", "other"}));
    ASSERT_TRUE(list->focusChild());
    EXPECT_EQ(list->focusChild()->text(QAccessible::Name), "main");
    EXPECT_TRUE(list->focusChild()->state().focused);
    EXPECT_TRUE(list->focusChild()->state().selected);

    // Tab goes round the overview's own stops, never under it, and back.
    QStringList walked;
    for (int i = 0; i < 8; ++i) {
        QWidget *at = QApplication::focusWidget();
        ASSERT_TRUE(at);
        walked << at->objectName();
        EXPECT_TRUE(at == overview || overview->isAncestorOf(at)) << walked.join(", ").toStdString();
        QTest::keyClick(at, Qt::Key_Tab);
        if (QApplication::focusWidget() == overview)
            break;
    }
    EXPECT_EQ(walked, QStringList({"quorl.overview", "quorl.overview.search", "quorl.overview.new"}));
    QTest::keyClick(overview, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "quorl.overview.new");
    overview->setFocus(Qt::TabFocusReason);

    QTest::keyClick(overview, Qt::Key_Right);
    ASSERT_EQ(overview->model()->highlighted(), std::optional<QString>("w3"));

    ASSERT_TRUE(list->focusChild());
    EXPECT_EQ(list->focusChild()->text(QAccessible::Name), "feat");
    EXPECT_TRUE(list->focusChild()->state().focused);
    EXPECT_FALSE(list->child(0)->state().focused);
    EXPECT_FALSE(list->child(0)->state().selected);
    // The item's press action opens its space, as Return does.
    QAccessibleActionInterface *actions = list->focusChild()->actionInterface();
    ASSERT_TRUE(actions);
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w3"); }));
}

TEST_F(Navigation, theOverviewFiltersMovesItsHighlightAndPicks)
{
    ASSERT_TRUE(ready());
    // Shown panes have terminals, so the current space gets a picture.
    ASSERT_TRUE(waitUntil([&] { return view->terminals()->existingTerminal("p1") != nullptr; }));
    view->resize(1000, 700);
    view->openOverview();
    auto *overview = qobject_cast<WorkspaceOverviewView *>(view->overview());
    ASSERT_TRUE(overview);
    ASSERT_TRUE(waitUntil([&] { return overview->columns() == 4; }));
    WorkspaceOverviewModel *model = overview->model();
    EXPECT_EQ(model->highlighted(), std::optional<QString>("w1"));
    EXPECT_TRUE(waitUntil([&] { return session->workspacePictures().contains("w1"); }));
    EXPECT_TRUE(waitUntil([&] { return overview->tile("w1") && overview->tile("w1")->accessibleDescription() == "picture"; }));
    EXPECT_EQ(overview->tile("w2")->accessibleDescription(), "blank");
    auto *search = overview->findChild<QLineEdit *>("quorl.overview.search");
    ASSERT_TRUE(search);
    EXPECT_EQ(search->accessibleName(), "Search spaces");

    auto press = [&](QWidget *to, int key, const QString &text = {}, Qt::KeyboardModifiers mods = {}) {
        QKeyEvent e(QEvent::KeyPress, key, mods, text);
        QCoreApplication::sendEvent(to, &e);
        return e.isAccepted();
    };
    press(overview, Qt::Key_Right);
    EXPECT_EQ(model->highlighted(), std::optional<QString>("w3"));
    press(overview, Qt::Key_Up);
    EXPECT_EQ(model->highlighted(), std::optional<QString>("w3"));
    press(overview, Qt::Key_Right);
    press(overview, Qt::Key_Right);
    EXPECT_EQ(model->highlighted(), std::optional<QString>("w2"));

    // Typing goes to the search field; "oth" leaves one space.
    press(overview, Qt::Key_O, "o");
    EXPECT_EQ(overview->searchField()->text(), "o");
    QTest::keyClicks(overview->searchField(), "th");
    EXPECT_EQ(model->query(), "oth");
    ASSERT_TRUE(waitUntil([&] { return overview->tile("w2") && !overview->tile("w1"); }));
    EXPECT_FALSE(press(overview, Qt::Key_A, "a", Qt::ControlModifier)) << "command keys go on";
    QTest::keyClicks(overview->searchField(), "zz");
    EXPECT_TRUE(waitUntil([&] { return overview->findChild<QLabel *>("quorl.overview.none")->isVisibleTo(overview); }));
    EXPECT_FALSE(model->highlighted());
    overview->findChild<QToolButton *>("quorl.overview.clear")->click();
    EXPECT_EQ(model->query(), "");
    EXPECT_EQ(model->highlighted(), std::optional<QString>("w1"));

    // "feat" matches by name, the repository "repo" matches both of its spaces.
    model->setQuery("REPO");
    QStringList shown;
    for (const QuorlWorkspace &w : model->filtered())
        shown << w.workspaceId;
    EXPECT_EQ(shown, (QStringList{"w1", "w3"}));
    model->setQuery("");

    press(overview->searchField(), Qt::Key_Down);
    press(overview, Qt::Key_Left);
    EXPECT_EQ(model->highlighted(), std::optional<QString>("w1")) << "Down stays, Left stops at the first";
    press(overview, Qt::Key_Right);
    press(overview->searchField(), Qt::Key_Return);
    EXPECT_FALSE(view->overviewOpen());
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w3"); }));

    view->openOverview();
    ASSERT_TRUE(view->overview());
    press(view->overview(), Qt::Key_Escape);
    EXPECT_FALSE(view->overviewOpen());
    EXPECT_TRUE(session->openPrompts().isEmpty());
}

} // namespace

namespace {

TEST_F(Navigation, theOverviewSettlesFromAZoomAndFadesAwayOrOnlyFadesWhenMotionIsReduced)
{
    struct Case {
        bool reduce;
        qreal scaleFrom;
        int milliseconds;
    };
    const Case cases[] = {{false, 1.06, 220}, {true, 1.0, 150}};
    ASSERT_TRUE(ready());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reduce ? "reduced" : "full");
        reduceMotion = c.reduce;
        view->openOverview();
        QWidget *overview = view->overview();
        ASSERT_TRUE(overview);
        auto *transition = qobject_cast<OverviewTransition *>(overview->graphicsEffect());
        ASSERT_TRUE(transition);
        EXPECT_EQ(transition->motion().scaleFrom, c.scaleFrom);
        EXPECT_EQ(transition->motion().milliseconds, c.milliseconds);
        EXPECT_LT(transition->progress(), 1.0);
        EXPECT_EQ(transition->scale(), c.scaleFrom + (1 - c.scaleFrom) * transition->progress());
        // Arrived: drawn plainly again.
        ASSERT_TRUE(waitUntil([&] { return overview->graphicsEffect() == nullptr; }));

        // Closing: closed at once for everything else, still drawn while it goes.
        view->closeOverview();
        EXPECT_FALSE(view->overviewOpen());
        QPointer<QWidget> going = view->closingOverview();
        ASSERT_EQ(going.data(), overview);
        EXPECT_TRUE(going->isVisible());
        EXPECT_TRUE(going->testAttribute(Qt::WA_TransparentForMouseEvents));
        auto *away = qobject_cast<OverviewTransition *>(going->graphicsEffect());
        ASSERT_TRUE(away);
        EXPECT_TRUE(away->isRunning());
        EXPECT_EQ(away->motion().scaleFrom, c.scaleFrom);
        ASSERT_TRUE(waitUntil([&] { return going.isNull(); }));
    }
    // Leaving the screen closes it at once.
    view->openOverview();
    QPointer<QWidget> overview = view->overview();
    view->setSessionIsVisible(false);
    EXPECT_FALSE(view->overviewOpen());
    EXPECT_FALSE(view->closingOverview());
    EXPECT_TRUE(overview.isNull() || !overview->isVisible());
}

TEST_F(Navigation, theOverviewBuildsTilesAsTheyNearTheViewAndCentresTheHighlight)
{
    // Forty spaces; the thirtieth is the current one.
    addSpaces(standIn, 40);
    ASSERT_TRUE(startReady());
    ASSERT_TRUE(waitUntil([&] { return session->workspaces().size() == 40; }));
    ASSERT_TRUE(waitUntil([&] { return sidebar() && sidebar()->rows().size() == 40; }));
    (void)session->selectWorkspace("x30");
    ASSERT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("x30"); }));

    view->resize(1000, 700);
    view->openOverview();
    auto *overview = qobject_cast<WorkspaceOverviewView *>(view->overview());
    ASSERT_TRUE(overview);
    auto *scroll = overview->findChild<QScrollArea *>("quorl.overview.scroll");
    ASSERT_TRUE(scroll);
    // Centred on the current space, without animation.
    ASSERT_TRUE(waitUntil([&] {
        QWidget *place = overview->tilePlace("x30");
        if (!place || scroll->verticalScrollBar()->value() == 0)
            return false;
        const int middle = place->mapTo(scroll->viewport(), place->rect().center()).y();
        return std::abs(middle - scroll->viewport()->height() / 2) <= 2;
    }));
    EXPECT_TRUE(overview->tile("x30"));
    EXPECT_LT(overview->builtTileCount(), 40) << "only the tiles near the view";
    EXPECT_FALSE(overview->tile("w1")) << "far above";
    // Scrolled to the top, the first ones are built.
    scroll->verticalScrollBar()->setValue(0);
    EXPECT_TRUE(overview->tile("w1"));

    // Moving the highlight scrolls only as far as needed, animated.
    const int before = scroll->verticalScrollBar()->value();
    overview->model()->moveHighlight(PaneDirection::down, overview->columns());
    EXPECT_EQ(scroll->verticalScrollBar()->value(), before) << "eases there, not at once";
    ASSERT_TRUE(waitUntil([&] {
        QWidget *place = overview->tilePlace(*overview->model()->highlighted());
        const QRect r(place->mapTo(scroll->viewport(), QPoint()), place->size());
        return scroll->viewport()->rect().contains(r);
    }));
}

TEST_F(Navigation, aLongAgentNameEndsWithAnEllipsisInTheSidebarAndIsReadOutWhole)
{
    const QString name = QStringLiteral("claude-code reviewing the whole repository for the release branch ").repeated(3);
    QJsonObject state = standIn.state();
    state.insert("agents", QJsonArray{QJsonObject{{"agent", "claude"}, {"display_agent", name},
                                                   {"agent_status", "working"}, {"pane_id", "p1"},
                                                   {"tab_id", "t1"}, {"workspace_id", "w1"}}});
    standIn.setState(state);
    ASSERT_TRUE(ready());
    // The agents come with the next poll.
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    clock->advance(timings.poll);
    QWidget *cell = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (cell = sidebar()->findChild<QWidget *>("quorl.agent.p1")) != nullptr; }));
    EXPECT_EQ(cell->accessibleName(), name);
    QLabel *line = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QLabel *l : cell->findChildren<QLabel *>())
            if (l->isVisible() && l->text().startsWith(QStringLiteral("claude-code")) && l->width() > 0)
                line = l;
        return line && line->text() != name;
    })) << (line ? line->text().toStdString() : std::string("no line"));
    // What is drawn is the start of the name and an ellipsis, and it fits.
    EXPECT_TRUE(line->text().endsWith(QChar(0x2026))) << line->text().toStdString();
    EXPECT_TRUE(name.startsWith(line->text().chopped(1)));
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
    EXPECT_GE(line->text().size(), 4) << "some of the name shows";
}

TEST_F(Navigation, theSidebarEasesToTheSelectedSpaceOverAFifthOfASecondOrJumpsWhenMotionIsReduced)
{
    addSpaces(standIn, 40);
    ASSERT_TRUE(startReady());
    ASSERT_TRUE(waitUntil([&] { return sidebar() && sidebar()->rows().size() == 40; }));
    view->resize(1000, 700);
    QScrollArea *list = sidebar()->list();
    QScrollBar *bar = list->verticalScrollBar();
    auto shown = [&](const QString &id) {
        WorkspaceRow *row = sidebar()->row(id);
        if (!row || !row->isVisible())
            return false;
        const QRect place(row->mapTo(list->viewport(), QPoint()), row->size());
        return list->viewport()->rect().contains(place);
    };
    auto animations = [&] { return list->findChildren<QPropertyAnimation *>(); };

    struct Case {
        bool reduce;
        QString from;
        QString target;
    };
    // Down to a far space with motion reduced, then back up with full motion.
    const Case cases[] = {{true, "w1", "x30"}, {false, "x30", "w1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reduce ? "reduced" : "full");
        // The rows overflow the list, the current one in view and the target not.
        ASSERT_TRUE(waitUntil([&] {
            return session->selectedWorkspaceId() == std::optional<QString>(c.from) && bar->maximum() > 0
                   && shown(c.from) && !shown(c.target) && animations().empty();
        })) << bar->value() << " of " << bar->maximum();
        drainFor(std::chrono::milliseconds(300));
        reduceMotion = c.reduce;
        QElapsedTimer clock;
        clock.start();
        (void)session->selectWorkspace(c.target);
        if (c.reduce) {
            ASSERT_TRUE(waitUntil([&] {
                return session->selectedWorkspaceId() == std::optional<QString>(c.target) && shown(c.target);
            })) << bar->value();
            EXPECT_TRUE(animations().isEmpty()) << "moved at once";
            continue;
        }
        // Eased there over 0.2 s.
        QPropertyAnimation *easing = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            const auto all = animations();
            easing = all.isEmpty() ? nullptr : all.first();
            return easing != nullptr;
        }));
        EXPECT_EQ(easing->targetObject(), bar);
        EXPECT_EQ(easing->duration(), 200);
        EXPECT_EQ(easing->easingCurve().type(), QEasingCurve::InOutQuad);
        ASSERT_TRUE(waitUntil([&] { return shown(c.target) && easing->state() == QAbstractAnimation::Stopped; }));
        EXPECT_GE(clock.elapsed(), 190);
    }
}

TEST_F(Navigation, leavingASpaceFromFilesOrWebStoresNoPictureAndAPaneWithoutATerminalIsLeftOut)
{
    // The first tab's layout names a third pane that no terminal was made for.
    QJsonObject state = standIn.state();
    QJsonObject layouts = state.value("layouts").toObject();
    layouts.insert("t1", QJsonObject{{"area", QJsonObject{{"x", 0}, {"y", 0}, {"width", 80}, {"height", 24}}},
                                     {"tree", QJsonObject{{"split", "right"}, {"ratio", 0.5}, {"id", "s1"},
                                                          {"a", QJsonObject{{"pane", "p1"}}},
                                                          {"b", QJsonObject{{"split", "down"}, {"ratio", 0.5}, {"id", "s2"},
                                                                            {"a", QJsonObject{{"pane", "p2"}}},
                                                                            {"b", QJsonObject{{"pane", "p9"}}}}}}}});
    state.insert("layouts", layouts);
    standIn.setState(state);
    ASSERT_TRUE(ready());
    ASSERT_TRUE(waitUntil([&] {
        return view->terminals()->existingTerminal("p1") && view->terminals()->existingTerminal("p2");
    }));
    ASSERT_FALSE(view->terminals()->existingTerminal("p9"));
    // Every capture started so far has been stored.
    auto settled = [&] {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    for (const WorkspaceScreen screen : {WorkspaceScreen::files, WorkspaceScreen::web}) {
        SCOPED_TRACE(int(screen));
        session->setScreen(screen);
        ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == screen; }));
        ASSERT_TRUE(waitUntil([&] { return !session->workspacePictures().contains("w1"); }));
        (void)session->selectWorkspace("w2");
        ASSERT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w2"); }));
        settled();
        EXPECT_FALSE(session->workspacePictures().contains("w1")) << "left from another screen";
        (void)session->selectWorkspace("w1");
        ASSERT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w1"); }));
        session->setScreen(WorkspaceScreen::terminal);
        ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::terminal && showsPanes({"p1", "p2"}); }));
    }
    // From the terminals: a picture of the two panes that have terminals, each
    // in its own place; the third is missing.
    (void)session->selectWorkspace("w2");
    ASSERT_TRUE(waitUntil([&] { return session->workspacePictures().contains("w1"); }));
    const WorkspacePicture picture = session->workspacePictures().value("w1");
    ASSERT_EQ(picture.panes.size(), 2);
    const QRectF left = picture.panes.at(0).unitFrame;
    const QRectF upperRight = picture.panes.at(1).unitFrame;
    EXPECT_LT(left.x(), 0.01);
    EXPECT_GT(left.height(), 0.95);
    EXPECT_GT(upperRight.x(), 0.45);
    EXPECT_LT(upperRight.y(), 0.01);
    EXPECT_LT(upperRight.height(), 0.55);
}

TEST_F(Navigation, anOverviewTileClosesItsSpaceAndOffersTheSpaceMenu)
{
    ASSERT_TRUE(ready());
    view->openOverview();
    auto *overview = qobject_cast<WorkspaceOverviewView *>(view->overview());
    ASSERT_TRUE(overview);
    QWidget *tile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tile = overview->tile("w2")) != nullptr; }));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(tile, &enter);
    EXPECT_EQ(overview->hovered(), std::optional<QString>("w2"));
    auto *close = tile->findChild<QToolButton *>("quorl.overview.tile.close");
    ASSERT_TRUE(close && close->isVisibleTo(tile));
    EXPECT_EQ(close->accessibleName(), "Close other");

    QMenu *menu = openContextMenu(tile);
    ASSERT_TRUE(menu);
    EXPECT_EQ(itemTexts(menu), (QStringList{"Rename…", "New Worktree…", "Open Worktree…", "Close…"}));
    menu->close();

    close->click();
    QString title;
    ASSERT_TRUE(confirmPrompt(view.get(), &title));
    EXPECT_EQ(title, "Close “other”?");
    ASSERT_TRUE(sent({"workspace", "close", "w2"}));
    EXPECT_TRUE(waitUntil([&] { return !overview->tile("w2") && overview->tile("w1"); }));
    EXPECT_TRUE(view->overviewOpen()) << "the overview stays open";
}

} // namespace

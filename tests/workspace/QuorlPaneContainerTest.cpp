// The pane container follows a live session against the quorl stand-in.
#include "PaneTestSupport.h"

#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/session/QuorlSessionTestSupport.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "workspace/QuorlPaneContainer.h"
#include "workspace/QuorlPaneView.h"
#include "workspace/QuorlTerminalStore.h"

#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = QuorlSession::Phase::Kind;

namespace {

struct PaneContainer : ::testing::Test {
    QuorlStandIn standIn;
    std::shared_ptr<ProcessQuorlLink> link;
    std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
    std::unique_ptr<QuorlSession> session;
    AppSettings settings{UserDefaults::inMemory()};
    QuorlTerminalStore store{[this](QuorlPaneStream *stream) {
        return std::make_unique<QuorlPaneTerminal>(stream, settings, std::make_unique<ManualStartTimer>());
    }};
    std::unique_ptr<QuorlPaneContainer> container;

    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        link = std::make_shared<ProcessQuorlLink>(standIn.environment(), standIn.home());
        seedTwoWorkspaces(standIn);
        ASSERT_TRUE(standIn.startServer());
        session = std::make_unique<QuorlSession>(QuorlClient(link), "host", std::nullopt, std::nullopt, std::nullopt,
                                                 recordingServices(std::make_shared<PartsLog>()), clock);
        container = std::make_unique<QuorlPaneContainer>(session.get(), &store);
        container->resize(1000, 600);
        session->start();
        ASSERT_TRUE(waitUntil([&] { return session->phase().kind != Kind::loading; }));
        ASSERT_EQ(session->phase().kind, Kind::ready);
        ASSERT_TRUE(waitUntil([&] { return shows({"p1", "p2"}); }));
    }
    void TearDown() override
    {
        container.reset();
        session.reset();
        qsizetype seen = -1;
        for (int i = 0; i < 12 && seen != standIn.argvLog().size(); ++i) {
            seen = standIn.argvLog().size();
            drainFor(std::chrono::milliseconds(400));
        }
    }
    // Every listed pane has its cell holding its live terminal, and no other pane has a cell.
    bool shows(const QStringList &ids) const
    {
        for (const QString &id : ids) {
            QWidget *cell = container->area()->cell(id);
            QuorlPaneTerminal *t = store.existingTerminal(id);
            if (!cell || !t || !t->view() || !cell->isAncestorOf(t->view()) || !container->paneView(id))
                return false;
        }
        for (const char *other : {"p1", "p2", "p3", "p4"})
            if (!ids.contains(other) && container->area()->cell(other))
                return false;
        return true;
    }
    bool standInFocuses(const QString &id) const
    {
        for (const QJsonValue &p : standIn.state().value("panes").toArray())
            if (p.toObject().value("pane_id").toString() == id)
                return p.toObject().value("focused").toBool();
        return false;
    }
};

TEST_F(PaneContainer, showsEachPaneOfTheCurrentTabAtItsLayoutPlaceScaledToTheArea)
{
    ASSERT_TRUE(session->layout());
    const QuorlLayout &layout = *session->layout();
    for (const QString id : {"p1", "p2"}) {
        const auto entry = std::find_if(layout.panes.begin(), layout.panes.end(),
                                        [&](const QuorlLayoutPane &p) { return p.paneId == id; });
        ASSERT_NE(entry, layout.panes.end()) << id.toStdString();
        // Proportional to the tab's area in cells, inset by the 3-point gap.
        const double x = double(entry->rect.x - layout.area.x) / double(layout.area.width) * 1000 + 3;
        const double y = double(entry->rect.y - layout.area.y) / double(layout.area.height) * 600 + 3;
        const double w = double(entry->rect.width) / double(layout.area.width) * 1000 - 6;
        const double h = double(entry->rect.height) / double(layout.area.height) * 600 - 6;
        const QRect cell = container->area()->cell(id)->geometry();
        EXPECT_NEAR(cell.x(), x, 1) << id.toStdString();
        EXPECT_NEAR(cell.y(), y, 1) << id.toStdString();
        EXPECT_NEAR(cell.width(), w, 1) << id.toStdString();
        EXPECT_NEAR(cell.height(), h, 1) << id.toStdString();
    }
}

TEST_F(PaneContainer, followsTheSessionToAnotherTabAndPrunesTheStoreToItsPanes)
{
    session->selectTab("t2");
    ASSERT_TRUE(waitUntil([&] { return shows({"p3"}); }));
    // The old tab's terminals stay in the store as hidden ones.
    EXPECT_TRUE(store.existingTerminal("p1"));
    EXPECT_TRUE(store.existingTerminal("p2"));
}

TEST_F(PaneContainer, pagerStepsFocusThePaneThroughTheSessionAndQuorl)
{
    session->focusPane("p1");
    session->setZoomed(true);
    ASSERT_TRUE(waitUntil([&] { return container->area()->pager()->isVisibleTo(container.get()); }));
    EXPECT_EQ(container->area()->pagerTitle()->text(), session->panes().first().title());
    auto buttons = container->area()->pager()->findChildren<QPushButton *>();
    auto next = std::find_if(buttons.begin(), buttons.end(),
                             [](QPushButton *b) { return b->accessibleName() == "Next pane"; });
    ASSERT_NE(next, buttons.end());
    (*next)->click();
    EXPECT_EQ(session->focusedPaneId(), std::optional<QString>("p2"));
    EXPECT_TRUE(waitUntil([&] { return standInFocuses("p2"); }));
    // The zoomed pane follows the focus: p2's cell is the one on show.
    EXPECT_TRUE(waitUntil([&] { return container->area()->cell("p2")->property("paneVisible").toBool(); }));
    EXPECT_FALSE(container->area()->cell("p1")->property("paneVisible").toBool());
}

TEST_F(PaneContainer, givesEachPaneItsFlagsFromTheSession)
{
    struct Case {
        const char *what;
        std::function<void(QuorlSession &, QuorlPaneContainer &)> set;
        const char *pane;
        PaneViewFlags expected;
    };
    // Two panes in the tab: each may be closed.
    const Case cases[] = {
        {"the focused pane in keyboard mode", [](QuorlSession &s, QuorlPaneContainer &) { s.focusPane("p1"); }, "p1",
         {.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true}},
        {"another pane", [](QuorlSession &, QuorlPaneContainer &) {}, "p2",
         {.isFocused = false, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true}},
        {"while composing", [](QuorlSession &s, QuorlPaneContainer &) { s.setInputMode(TerminalInputMode::prompt); },
         "p1", {.isFocused = true, .wantsKeyboard = false, .composing = true, .isVisible = true, .canClose = true}},
        {"keyboard mode without the keyboard requested",
         [](QuorlSession &s, QuorlPaneContainer &) {
             s.setInputMode(TerminalInputMode::keyboard);
             s.setKeyboardRequested(false);
         },
         "p1", {.isFocused = true, .wantsKeyboard = false, .composing = false, .isVisible = true, .canClose = true}},
        {"the session off display",
         [](QuorlSession &s, QuorlPaneContainer &c) {
             s.setKeyboardRequested(true);
             c.setSessionIsVisible(false);
         },
         "p1", {.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = false, .canClose = true}},
        {"the files screen on display",
         [](QuorlSession &s, QuorlPaneContainer &c) {
             c.setSessionIsVisible(true);
             s.setScreen(WorkspaceScreen::files);
         },
         "p1", {.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = false, .canClose = true}},
        {"back on the terminal screen",
         [](QuorlSession &s, QuorlPaneContainer &) { s.setScreen(WorkspaceScreen::terminal); }, "p1",
         {.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true}},
    };
    for (const Case &c : cases) {
        c.set(*session, *container);
        EXPECT_EQ(container->flags(c.pane), c.expected) << c.what;
    }
}

TEST_F(PaneContainer, offersNoCloseForTheOnlyPaneOfATab)
{
    session->selectTab("t2");
    ASSERT_TRUE(waitUntil([&] { return shows({"p3"}); }));
    EXPECT_FALSE(container->flags("p3").canClose);
    EXPECT_TRUE(container->paneView("p3")->closeButton()->isHidden());
}

} // namespace

namespace {

bool standInHas(const QuorlStandIn &standIn, const QString &id)
{
    for (const QJsonValue &p : standIn.state().value("panes").toArray())
        if (p.toObject().value("pane_id").toString() == id)
            return true;
    return false;
}

TEST_F(PaneContainer, givesEachPaneAViewWhoseClickFocusesThatPaneAndWhoseFlagsFollow)
{
    session->focusPane("p1");
    ASSERT_TRUE(waitUntil([&] { return container->paneView("p1")->property("focused").toBool(); }));
    QTest::mouseClick(container->paneView("p2"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(session->focusedPaneId(), std::optional<QString>("p2"));
    EXPECT_TRUE(waitUntil([&] { return standInFocuses("p2"); }));
    EXPECT_TRUE(waitUntil([&] { return container->paneView("p2")->property("focused").toBool(); }));
    EXPECT_FALSE(container->paneView("p1")->property("focused").toBool());
    session->setInputMode(TerminalInputMode::prompt);
    EXPECT_FALSE(store.existingTerminal("p2")->view()->acceptsKeyboard());
}

TEST_F(PaneContainer, closesAPaneOnTheHostThroughItsCloseButton)
{
    QuorlPaneView *view = container->paneView("p1");
    ASSERT_FALSE(view->closeButton()->isHidden());
    view->closeButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !standInHas(standIn, "p1"); }));
}

} // namespace

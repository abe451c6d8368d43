// The workspace screen over a live session against the quorl stand-in.
#include "ScreenTestSupport.h"
#include "webpreview/WebPreviewModel.h"
#include "webpreview/WebPreviewScreen.h"

#include "ssh/RemoteDesktopModel.h"
#include "terminal/SessionVisibility.h"
#include "workspace/QuorlProtocolMismatchView.h"
#include "workspace/QuorlSidebar.h"
#include "workspace/QuorlTabBar.h"
#include "workspace/WorkspaceOverviewView.h"

#include <QJsonArray>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using kestrow::workspace::QuorlView;
using Kind = QuorlSession::Phase::Kind;

namespace {

struct Screen : ::testing::Test, ScreenFixture {
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        seedTwoWorkspaces(standIn);
    }
    void TearDown() override { windDown(); }

    void clearKnobs()
    {
        QJsonObject s = standIn.state();
        s.remove("knobs");
        standIn.setState(s);
    }
    int workspaceListsSince(qsizetype from) const
    {
        int n = 0;
        for (const QStringList &argv : standIn.argvLog().mid(from))
            if (argv.size() >= 2 && argv.mid(argv.size() - 2) == QStringList{"workspace", "list"})
                ++n;
        return n;
    }
};

TEST_F(Screen, showsEachPhaseWithItsTextsAndRetryStartsTheAttachAgain)
{
    struct Case {
        const char *what;
        std::function<void(Screen &)> prepare;
        std::optional<QString> sessionName;
        Kind kind;
        const char *page;
        QStringList texts;
        const char *retry; // the Retry button, when the phase offers one
        // Retry starts the attach again, unless the session's load still runs (a
        // first refresh that failed after the attach leaves its poll running).
        bool retryAttaches = true;
    };
    const Case cases[] = {
        {"connecting",
         [](Screen &t) {
             t.standIn.startServer();
             t.standIn.setKnob("delay_ms", QJsonObject{{"workspace list", 4000}});
         },
         std::nullopt, Kind::loading, "quorl.loading", {"Connecting to quorl on host…"}, nullptr},
        {"no server and none can be started",
         [](Screen &t) {
             t.standIn.stopServers();
             t.standIn.setKnob("server_start_blocked", true);
             t.timings.attachDeadline = std::chrono::milliseconds(300);
         },
         std::nullopt, Kind::notRunning, "quorl.notRunning",
         {"quorl is installed but no server is running", "Couldn't start a quorl server over this connection."},
         "quorl.notRunning.retry"},
        {"a named session that is not running", [](Screen &t) { t.standIn.stopServers(); }, QString("work"),
         Kind::notRunning, "quorl.notRunning",
         {"quorl session “work” isn't running on this host", "Couldn't start a quorl server over this connection."},
         "quorl.notRunning.retry"},
        {"quorl's error",
         [](Screen &t) {
             t.standIn.startServer();
             t.standIn.setKnob("fail",
                               QJsonObject{{"tab list", QJsonObject{{"code", "boom"}, {"message", "tabs <b>broke</b>"}}}});
         },
         std::nullopt, Kind::error, "quorl.error", {"quorl error", "tabs <b>broke</b>"}, "quorl.error.retry", false},
        {"a server of another protocol",
         [](Screen &t) {
             t.standIn.setKnob("server_protocol", 2);
             t.standIn.setKnob("server_version", "0.8.0");
             t.standIn.startServer();
         },
         std::nullopt, Kind::protocolMismatch, "quorl.mismatch",
         {"The running quorl server is older than the quorl Kestrow uses"}, "quorl.mismatch.retry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        windDown();
        standIn.stopServers();
        clearKnobs();
        timings = {};
        c.prepare(*this);
        make(c.sessionName);
        session->start();
        if (c.kind != Kind::loading) {
            ASSERT_TRUE(waitUntil([&] { return session->phase().kind != Kind::loading; }));
        }
        ASSERT_EQ(session->phase().kind, c.kind) << session->phase().errorText.toStdString();
        QWidget *page = view->currentPhaseScreen();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->objectName(), c.page);
        const QStringList texts = shownTexts(page);
        for (const QString &text : c.texts)
            EXPECT_TRUE(texts.contains(text)) << text.toStdString() << " among " << texts.join(" | ").toStdString();
        if (!c.retry)
            continue;
        auto *retry = shown<QPushButton>(c.retry);
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->text(), "Retry");
        clearKnobs();
        standIn.setKnob("delay_ms", QJsonObject{{"workspace list", 3000}});
        QTest::mouseClick(retry, Qt::LeftButton);
        EXPECT_EQ(session->phase().kind, c.retryAttaches ? Kind::loading : c.kind);
        EXPECT_EQ(view->currentPhaseScreen()->objectName(), c.retryAttaches ? "quorl.loading" : c.page);
    }
}

TEST_F(Screen, retryPressedTwiceWhileTheAttachRunsStartsOneAttach)
{
    standIn.stopServers();
    make(QString("work"));
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->phase().kind == Kind::notRunning; }));
    standIn.setKnob("delay_ms", QJsonObject{{"workspace list", 1500}});
    const qsizetype mark = standIn.argvLog().size();
    auto *retry = shown<QPushButton>("quorl.notRunning.retry");
    ASSERT_TRUE(retry);
    retry->click();
    retry->click();
    ASSERT_TRUE(waitUntil([&] { return session->phase().kind != Kind::loading; }));
    EXPECT_EQ(workspaceListsSince(mark), 1);
}

TEST_F(Screen, aMismatchShowsTheGuidanceAsPlainTextWithNumberedStepsAndCommands)
{
    QuorlMismatchGuidance::Guidance g;
    g.title = "Title <i>x</i>";
    g.summary = {"client: quorl 1.0 (protocol 3)", "server: quorl 0.8 (protocol 2)"};
    g.steps = {{"Stop the server %1", QString("quorl server stop")}, {"Start it again", std::nullopt}};
    g.detail = "quorl said: <b>no</b>";
    int retries = 0;
    workspace::QuorlProtocolMismatchView mismatch(g, [&] { ++retries; });
    mismatch.resize(700, 600);
    mismatch.show();
    const QStringList texts = shownTexts(&mismatch);
    for (const char *t : {"Title <i>x</i>", "client: quorl 1.0 (protocol 3)", "server: quorl 0.8 (protocol 2)",
                             "1. Stop the server %1", "quorl server stop", "2. Start it again",
                             "quorl said: <b>no</b>"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    auto *command = mismatch.findChild<QLabel *>("quorl.mismatch.command.0");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->text(), "quorl server stop");
    EXPECT_TRUE(command->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(mismatch.findChild<QLabel *>("quorl.mismatch.command.1")) << "a step without a command";
    for (const QLabel *l : mismatch.findChildren<QLabel *>())
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    QTest::mouseClick(mismatch.retryButton(), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(mismatch.retryButton()->objectName(), "quorl.mismatch.retry");
}

// Drags the split view's handle so the sidebar column would be `x` wide.
void dragHandle(QSplitter *split, int x)
{
    QSplitterHandle *handle = split->handle(1);
    const QPoint inHandle(handle->width() / 2, handle->height() / 2);
    const QPoint from = handle->mapToGlobal(inHandle);
    const QPoint to = split->mapToGlobal(QPoint(x, split->height() / 2));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(inHandle), QPointF(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(handle->mapFromGlobal(to)), QPointF(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(handle->mapFromGlobal(to)), QPointF(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
}

TEST_F(Screen, theSidebarSettingSwitchesBetweenTheFullSidebarAndTheRailAndIsStored)
{
    ASSERT_TRUE(startReady());
    QSplitter *split = view->splitView();
    QToolButton *toggle = view->sidebarToggle();
    EXPECT_EQ(toggle->objectName(), "quorl.sidebar.toggle");
    EXPECT_EQ(toggle->size(), QSize(28, 24));
    struct State {
        const char *what;
        const char *content;
        int minimum, width, maximum;
        const char *tooltip, *name;
        std::optional<bool> stored;
    };
    const State full{"the setting absent: the full sidebar", "quorl.sidebar", 220, 250, 360,
                     "Collapse spaces & agents to icons", "Collapse Sidebar", std::nullopt};
    auto expect = [&](const State &s) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(view->sidebarContent()->objectName(), s.content);
        // The width eases to its place, then its bounds hold.
        EXPECT_TRUE(waitUntil([&] {
            return split->sizes().value(0) == s.width && view->sidebarColumn()->minimumWidth() == s.minimum;
        })) << split->sizes().value(0);
        EXPECT_EQ(view->sidebarColumn()->maximumWidth(), s.maximum);
        EXPECT_EQ(toggle->toolTip(), s.tooltip);
        EXPECT_EQ(toggle->accessibleName(), s.name);
        EXPECT_EQ(defaults->boolValue("quorlSidebarVisible"), s.stored);
    };
    expect(full);
    QTest::mouseClick(toggle, Qt::LeftButton);
    const State rail{"after the toggle: the rail", "quorl.sidebar.rail", 76, 76, 76, "Show spaces & agents", "Expand Sidebar",
                     false};
    expect(rail);
    QTest::mouseClick(toggle, Qt::LeftButton);
    State fullStored = full;
    fullStored.what = "toggled back: the full sidebar";
    fullStored.stored = true;
    expect(fullStored);

    // Collapsing the column with the handle turns the sidebar into the rail
    // and the rail into the sidebar; the column never hides.
    dragHandle(split, 0);
    State railByGesture = rail;
    railByGesture.what = "collapsed by the handle: the rail";
    expect(railByGesture);
    dragHandle(split, 0);
    fullStored.what = "the rail collapsed by the handle: the full sidebar";
    expect(fullStored);

    // One value serves every screen: another screen follows at once.
    QuorlView other(session.get(), options());
    EXPECT_EQ(other.sidebarContent()->objectName(), "quorl.sidebar");
    view->toggleSidebar();
    EXPECT_EQ(other.sidebarContent()->objectName(), "quorl.sidebar.rail");
}

TEST_F(Screen, aStoredFalseSettingShowsTheRailFromTheStart)
{
    defaults->setValue("quorlSidebarVisible", false);
    ASSERT_TRUE(startReady());
    EXPECT_EQ(view->sidebarContent()->objectName(), "quorl.sidebar.rail");
    EXPECT_TRUE(waitUntil([&] { return view->splitView()->sizes().value(0) == 76; }, std::chrono::seconds(5)));
}

// A screen taken out of the detail column is deleted later, once the event
// loop runs (the test drives it here).
bool gone(const QPointer<QWidget> &screen)
{
    return waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return screen.isNull();
    });
}

TEST_F(Screen, theDetailColumnShowsTheWorkspacesCurrentScreenWithItsFallbacks)
{
    ASSERT_TRUE(startReady());
    QPointer<QWidget> firstWeb;
    RemoteDesktopModel desktop(RemoteDesktopModel::Setup{});
    struct Step {
        const char *what;
        std::function<void(Screen &)> act;
        const char *detail;
    };
    const Step steps[] = {
        {"nothing recorded: the terminal layout", [](Screen &) {}, "quorl.terminalLayout"},
        {"files without a file service: unavailable", [](Screen &t) { t.session->setScreen(WorkspaceScreen::files); }, "quorl.files.unavailable"},
        {"web without a web preview: unavailable", [](Screen &t) { t.session->setScreen(WorkspaceScreen::web); }, "quorl.web.unavailable"},
        {"desktop without a remote desktop on the host: not recorded",
         [](Screen &t) { t.session->setScreen(WorkspaceScreen::desktop); }, "quorl.web.unavailable"},
        {"desktop offered but without a model: unavailable",
         [](Screen &t) {
             t.session->setRemoteDesktopAvailable(true);
             t.session->setScreen(WorkspaceScreen::desktop);
         },
         "quorl.desktop.unavailable"},
        {"back to the terminal from the unavailable content",
         [](Screen &t) {
             QTest::mouseClick(t.shown<QPushButton>("quorl.desktop.unavailable.back"), Qt::LeftButton);
         },
         "quorl.terminalLayout"},
        {"desktop with a model that has no client behind it: unavailable",
         [&desktop](Screen &t) {
             t.session->setRemoteDesktop([&desktop] { return &desktop; });
             t.session->setScreen(WorkspaceScreen::desktop);
         },
         "quorl.desktop.unavailable"},
        {"its back button returns to the terminal",
         [](Screen &t) {
             QTest::mouseClick(t.shown<QPushButton>("quorl.desktop.unavailable.back"), Qt::LeftButton);
         },
         "quorl.terminalLayout"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act(*this);
        ASSERT_TRUE(view->currentDetail());
        EXPECT_EQ(view->currentDetail()->objectName(), s.detail);
    }
    EXPECT_EQ(session->currentScreen(), WorkspaceScreen::terminal);
    EXPECT_EQ(shownTexts(view->findChild<QWidget *>("quorl.desktop.unavailable")),
              QStringList{"The SSH connection is not available."});
    EXPECT_EQ(view->findChild<QPushButton *>("quorl.desktop.unavailable.back")->text(), "Back to the Terminal");

    // Two workspaces on the web screen each get a screen of their own.
    session->setScreen(WorkspaceScreen::web);
    firstWeb = view->currentDetail();
    ASSERT_TRUE(firstWeb);
    EXPECT_EQ(shownTexts(firstWeb), QStringList{"The web preview of this space can’t be shown."});
    (void)session->selectWorkspace("w2");
    ASSERT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w2"); }));
    EXPECT_EQ(view->currentDetail()->objectName(), "quorl.terminalLayout") << "w2 records no screen";
    session->setScreen(WorkspaceScreen::web);
    QWidget *secondWeb = view->currentDetail();
    ASSERT_TRUE(secondWeb);
    EXPECT_EQ(secondWeb->objectName(), "quorl.web.unavailable");
    EXPECT_TRUE(gone(firstWeb)) << "w1's screen is not reused for w2";
}

TEST_F(Screen, aScreenThatAsksForAnotherOneOutlivesTheCallAndGoesOnceBackInTheEventLoop)
{
    ASSERT_TRUE(startReady());
    session->setScreen(WorkspaceScreen::web);
    QPointer<QWidget> web = view->currentDetail();
    ASSERT_TRUE(web);
    // As the screen's own button would: the call returns into the screen's code.
    session->setScreen(WorkspaceScreen::terminal);
    EXPECT_TRUE(web) << "deleted under its own button";
    EXPECT_EQ(view->currentDetail()->objectName(), "quorl.terminalLayout");
    EXPECT_TRUE(gone(web));
}

// With the web preview's parts installed, the web screen is the preview of
// the selected workspace, and showing it starts that workspace's scans.
TEST_F(Screen, theWebScreenIsTheWorkspacesWebPreviewWhileShownScanning)
{
    adjustServices = [](QuorlSessionServices &services) {
        services.makeWebPreview = [](const WebPreviewContext &context) -> std::shared_ptr<WorkspaceWebPreview> {
            webpreview::WebPreviewModel::Parts parts;
            parts.workspaceId = context.workspaceId;
            return std::make_shared<webpreview::WebPreviewModel>(std::move(parts));
        };
    };
    ASSERT_TRUE(startReady());
    session->setScreen(WorkspaceScreen::web);
    auto *screen = qobject_cast<webpreview::WebPreviewScreen *>(view->currentDetail());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->objectName(), "quorl.webpreview.screen");
    EXPECT_EQ(screen->workspaceId(), "w1");
    EXPECT_TRUE(screen->model()->isVisible());
    // No directory reaches this model: its first scan says so.
    ASSERT_TRUE(waitUntil([&] { return screen->contentState() == "error"; }));
    EXPECT_EQ(*screen->model()->error(), webpreview::WebPreviewModel::unknownDirectoryText());

    QPointer<QWidget> first(screen);
    auto model = std::dynamic_pointer_cast<webpreview::WebPreviewModel>(session->webPreviewModel("w1"));
    session->setScreen(WorkspaceScreen::terminal);
    EXPECT_TRUE(gone(first)) << "the screen goes when another shows";
    EXPECT_FALSE(model->isVisible()) << "a preview not on show does not scan";
}

TEST_F(Screen, thePaneAreaSizeKeepsTheLastSizeWithBothSidesAboveZero)
{
    ASSERT_TRUE(startReady());
    QuorlPaneContainer *area = view->paneContainer();
    ASSERT_TRUE(waitUntil([&] { return view->paneAreaSize() == QSizeF(area->size()); }));
    EXPECT_GT(view->paneAreaSize().width(), 0);
    struct Case {
        QSize reported;
        QSizeF kept;
    };
    const Case cases[] = {
        {{640, 400}, {640, 400}}, {{0, 0}, {640, 400}}, {{500, 0}, {640, 400}},
        {{0, 300}, {640, 400}},   {{320, 200}, {320, 200}},
    };
    for (const Case &c : cases) {
        area->resize(c.reported);
        EXPECT_EQ(view->paneAreaSize(), c.kept) << c.reported.width() << "×" << c.reported.height();
    }
}

TEST_F(Screen, thePaneAreaSeesTheSessionHiddenWhileOffDisplayOrUnderTheOverview)
{
    ASSERT_TRUE(startReady());
    QuorlPaneContainer *area = view->paneContainer();
    QWidget host;
    view->setParent(&host);
    host.resize(1200, 700);
    host.show();
    view->show();
    QSignalSpy visibility(view.get(), &QuorlView::sessionIsVisibleChanged);
    struct Step {
        const char *what;
        std::function<void(Screen &)> act;
        bool paneAreaVisible;
        bool live;
        int openPrompts;
    };
    const Step steps[] = {
        {"on display", [](Screen &) {}, true, true, 0},
        {"the tab hidden by the session content", [](Screen &t) { t.view->setSessionIsVisible(false); }, false, false, 0},
        {"the tab on display again", [](Screen &t) { t.view->setSessionIsVisible(true); }, true, true, 0},
        {"a window above says the tab is hidden",
         [](Screen &t) { kestrow::setSessionIsVisible(t.view->parentWidget(), false); }, false, false, 0},
        {"and shown again", [](Screen &t) { kestrow::setSessionIsVisible(t.view->parentWidget(), true); }, true, true, 0},
        {"the overview open", [](Screen &t) { t.view->showAllWorkspacesAction()(); }, false, true, 1},
        {"the overview closed", [](Screen &t) { t.view->showAllWorkspacesAction()(); }, true, true, 0},
        {"the overview open again", [](Screen &t) { t.view->openOverview(); }, false, true, 1},
        {"the tab hidden closes the overview at once", [](Screen &t) { t.view->setSessionIsVisible(false); }, false,
         false, 0},
        {"shown again without the overview", [](Screen &t) { t.view->setSessionIsVisible(true); }, true, true, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act(*this);
        EXPECT_EQ(area->sessionIsVisible(), s.paneAreaVisible);
        EXPECT_EQ(area->flags("p1").isVisible, s.paneAreaVisible);
        EXPECT_EQ(kestrow::sessionIsVisible(area), s.paneAreaVisible) << "the widget tree below the screen";
        EXPECT_EQ(view->isLive(), s.live);
        EXPECT_EQ(bool(view->showAllWorkspacesAction()), s.live);
        EXPECT_EQ(session->openPrompts().size(), s.openPrompts);
    }
    EXPECT_FALSE(view->overviewOpen());
    // Told once per change of the screen's own visibility, never for the overview.
    QList<bool> told;
    for (const QList<QVariant> &args : visibility)
        told << args.at(0).toBool();
    EXPECT_EQ(told, (QList<bool>{false, true, false, true, false, true}));
    view->setParent(nullptr);
}

TEST_F(Screen, theOverviewPicksAWorkspaceAndCloses)
{
    ASSERT_TRUE(startReady());
    view->openOverview();
    ASSERT_TRUE(view->overview());
    auto *overview = qobject_cast<workspace::WorkspaceOverviewView *>(view->overview());
    ASSERT_TRUE(overview);
    QWidget *w2 = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (w2 = overview->tile("w2")) && w2->isVisible(); }));
    QTest::mouseClick(w2, Qt::LeftButton, {}, QPoint(w2->width() / 2, 10));
    EXPECT_FALSE(view->overviewOpen());
    EXPECT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w2"); }));
    EXPECT_TRUE(session->openPrompts().isEmpty());
}

TEST_F(Screen, onAppearTheScreenPrefersTheFullLayoutAndTakesTheLeaveHook)
{
    ASSERT_TRUE(standIn.startServer());
    session = std::make_unique<QuorlSession>(QuorlClient(link), "host", std::nullopt, std::nullopt, std::nullopt,
                                             recordingServices(std::make_shared<PartsLog>()), clock, timings);
    session->setUIIsCompactPreferred(true);
    view = std::make_unique<QuorlView>(session.get(), options());
    EXPECT_TRUE(session->UIIsCompactPreferred()) << "not before it appears";
    view->resize(1200, 700);
    view->show();
    EXPECT_FALSE(session->UIIsCompactPreferred());
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->phase().kind == Kind::ready; }));
    ASSERT_TRUE(waitUntil([&] { return session->selectedWorkspaceId() == std::optional<QString>("w1"); }));
    QSignalSpy leaving(view.get(), &QuorlView::leavingWorkspace);
    (void)session->selectWorkspace("w2");
    ASSERT_EQ(leaving.size(), 1);
    EXPECT_EQ(leaving.at(0).at(0).toString(), "w1");
    // Gone with the screen: the hook stays on the session and does nothing.
    view.reset();
    (void)session->selectWorkspace("w1");
    EXPECT_EQ(session->selectedWorkspaceId(), std::optional<QString>("w1"));
}

TEST_F(Screen, theTabBarAndSidebarMoveBetweenTabsAndWorkspaces)
{
    ASSERT_TRUE(startReady());
    workspace::TabChip *t2 = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (t2 = view->tabBar()->chip("t2")) != nullptr; }));
    ASSERT_TRUE(view->tabBar()->chip("t1")->isSelected());
    QTest::mouseClick(t2, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return showsPanes({"p3"}); }));
    EXPECT_EQ(session->selectedTabId(), std::optional<QString>("t2"));
    EXPECT_TRUE(waitUntil([&] { return view->tabBar()->chip("t2") && view->tabBar()->chip("t2")->isSelected(); }));

    auto *sidebar = qobject_cast<workspace::QuorlSidebar *>(view->sidebarContent());
    ASSERT_TRUE(sidebar);
    ASSERT_EQ(sidebar->rows().size(), 2);
    EXPECT_EQ(sidebar->rows().at(0)->accessibleName(), "main");
    EXPECT_EQ(sidebar->rows().at(1)->accessibleName(), "other");
    QTest::mouseClick(sidebar->row("w2"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return showsPanes({"p4"}); }));
    EXPECT_EQ(session->selectedWorkspaceId(), std::optional<QString>("w2"));
    EXPECT_TRUE(waitUntil([&] { return view->tabBar()->chip("t3") != nullptr; }));
}

TEST_F(Screen, aPaneAddedOnTheHostAppearsWithinOnePoll)
{
    ASSERT_TRUE(startReady());
    // Another client splits p2 on the host.
    QuorlClient other(link);
    const auto split =
        runTask(other.run({"pane", "split", "p2", "--direction", "down", "--no-focus", "--ratio", "0.5"}));
    ASSERT_TRUE(split.has_value());
    QString added;
    for (const QJsonValue &p : standIn.state().value("panes").toArray()) {
        const QString id = p.toObject().value("pane_id").toString();
        if (!QStringList{"p1", "p2", "p3", "p4"}.contains(id))
            added = id;
    }
    ASSERT_FALSE(added.isEmpty());
    EXPECT_FALSE(view->paneContainer()->area()->cell(added));
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    const int before = session->pollCycles();
    clock->advance(timings.poll);
    ASSERT_TRUE(waitUntil([&] { return session->pollCycles() > before; }));
    EXPECT_TRUE(waitUntil([&] { return showsPanes({"p1", "p2", added}); }));
    EXPECT_EQ(session->pollCycles(), before + 1);
}

} // namespace

// QuorlSession against the quorl stand-in: real processes, a real server and
// real PTYs; the poll runs on a manual clock.
#include "QuorlSessionTestSupport.h"

#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/session/QuorlMismatchGuidance.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Field = QuorlSession::Field;
using Kind = QuorlSession::Phase::Kind;

namespace {

QStringList ids(const QList<QuorlPane> &panes)
{
    QStringList out;
    for (const QuorlPane &p : panes)
        out << p.paneId;
    return out;
}

struct SessionTest : ::testing::Test {
    QuorlStandIn standIn;
    std::shared_ptr<kestrow::test::ProcessQuorlLink> link;
    std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
    std::shared_ptr<PartsLog> parts = std::make_shared<PartsLog>();
    QuorlSession::Timings timings;
    std::unique_ptr<QuorlSession> session;

    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        link = std::make_shared<kestrow::test::ProcessQuorlLink>(standIn.environment(), standIn.home());
        seedTwoWorkspaces(standIn);
        ASSERT_TRUE(standIn.startServer());
    }
    void TearDown() override
    {
        // Let the abandoned work of the session wind down before the process ends.
        session.reset();
        qsizetype seen = -1;
        for (int i = 0; i < 12 && seen != standIn.argvLog().size(); ++i) {
            seen = standIn.argvLog().size();
            drainFor(std::chrono::milliseconds(400));
        }
    }

    QuorlSession &make(std::optional<QuorlSnapshot> snapshot = std::nullopt)
    {
        session = std::make_unique<QuorlSession>(QuorlClient(link), "host", std::nullopt, std::nullopt, snapshot,
                                                 recordingServices(parts), clock, timings);
        return *session;
    }
    // Starts the session and waits for the attach to settle.
    Kind startSession()
    {
        if (!session)
            make();
        session->start();
        waitUntil([&] { return session->phase().kind != Kind::loading; });
        return session->phase().kind;
    }
    void pollOnce()
    {
        ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
        const int before = session->pollCycles();
        clock->advance(timings.poll);
        ASSERT_TRUE(waitUntil([&] { return session->pollCycles() > before; }));
    }
    qsizetype mark() const { return standIn.argvLog().size(); }
    QList<QStringList> since(qsizetype from) const { return standIn.argvLog().mid(from); }
    bool sentSince(qsizetype from, const QStringList &argv) const { return since(from).contains(argv); }
    QJsonObject standInPane(const QString &id) const
    {
        for (const QJsonValue &p : standIn.state().value("panes").toArray())
            if (p.toObject().value("pane_id").toString() == id)
                return p.toObject();
        return {};
    }
};

TEST_F(SessionTest, startReachesReadyWithTheFocusedWorkspaceActiveTabAndOneSizedStreamPerPane)
{
    ASSERT_EQ(startSession(), Kind::ready);
    EXPECT_EQ(session->selectedWorkspaceId(), "w1");
    EXPECT_EQ(session->selectedTabId(), "t1");
    EXPECT_EQ(ids(session->panes()), (QStringList{"p1", "p2"}));
    EXPECT_EQ(session->focusedPaneId(), "p1");
    ASSERT_TRUE(session->layout());
    EXPECT_EQ(session->layout()->tabId, "t1");
    EXPECT_EQ(session->workspaces().size(), 2);
    EXPECT_EQ(session->tabs().size(), 2);
    QStringList streams = session->streamIds();
    streams.sort();
    EXPECT_EQ(streams, (QStringList{"p1", "p2"}));
    // Each stream takes its pane's rectangle as quorl laid it out.
    for (const QuorlLayoutPane &p : session->layout()->panes) {
        ASSERT_TRUE(session->stream(p.paneId)) << p.paneId.toStdString();
        EXPECT_EQ(session->stream(p.paneId)->cols(), std::max<qint64>(p.rect.width, 2)) << p.paneId.toStdString();
        EXPECT_EQ(session->stream(p.paneId)->rows(), std::max<qint64>(p.rect.height, 2)) << p.paneId.toStdString();
        EXPECT_FALSE(session->stream(p.paneId)->isRunning()) << "the pane's view starts its stream";
    }
    EXPECT_TRUE(session->isPolling());
    EXPECT_EQ(parts->events, QStringList{"file service"});
    EXPECT_EQ(session->currentDirectory(), standIn.home());
}

TEST_F(SessionTest, aTinyPaneGetsTwoByTwoAndAPaneWithoutARectangle80By24)
{
    // quorl's layout as given: p1 a single cell, p2 not in it at all.
    const QJsonObject cell{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
    const QJsonObject layout{
        {"result", QJsonObject{{"layout", QJsonObject{{"tab_id", "t1"},
                                                      {"focused_pane_id", "p1"},
                                                      {"area", cell},
                                                      {"panes", QJsonArray{QJsonObject{{"pane_id", "p1"},
                                                                                       {"rect", cell}}}}}}}}};
    standIn.setKnob("raw_reply",
                    QJsonObject{{"pane layout", QString::fromUtf8(QJsonDocument(layout).toJson(QJsonDocument::Compact))
                                                    + "\n"}});
    ASSERT_EQ(startSession(), Kind::ready);
    ASSERT_TRUE(session->stream("p1"));
    EXPECT_EQ(session->stream("p1")->cols(), 2);
    EXPECT_EQ(session->stream("p1")->rows(), 2);
    ASSERT_TRUE(session->stream("p2"));
    EXPECT_EQ(session->stream("p2")->cols(), 80);
    EXPECT_EQ(session->stream("p2")->rows(), 24);
}

TEST_F(SessionTest, aPollPublishesOnlyChangesAddsNewPanesAndPrunesRemovedWorkspaces)
{
    ASSERT_EQ(startSession(), Kind::ready);
    session->fileViewerModel("w2");
    session->webPreviewModel("w2");
    session->fileViewerModel("w1");
    session->setWorkspacePicture("w2", WorkspacePicture{});
    QList<Field> published;
    QObject::connect(session.get(), &QuorlSession::changed, [&](Field f) { published << f; });

    const qsizetype before = mark();
    pollOnce();
    for (Field f : {Field::workspaces, Field::tabs, Field::panes, Field::layout, Field::agents, Field::focusedPaneId})
        EXPECT_FALSE(published.contains(f)) << int(f);
    // Same pane ids: no layout request.
    for (const QStringList &argv : since(before))
        EXPECT_NE(argv.mid(0, 2), (QStringList{"pane", "layout"}));

    QJsonObject s = standIn.state();
    QJsonArray workspaces, tabs, panes;
    for (const QJsonValue &v : s.value("workspaces").toArray())
        if (v.toObject().value("workspace_id") != "w2")
            workspaces.append(v);
    for (const QJsonValue &v : s.value("tabs").toArray())
        if (v.toObject().value("workspace_id") != "w2")
            tabs.append(v);
    for (const QJsonValue &v : s.value("panes").toArray())
        if (v.toObject().value("workspace_id") != "w2")
            panes.append(v);
    panes.append(QJsonObject{{"pane_id", "p5"}, {"tab_id", "t1"}, {"workspace_id", "w1"}, {"focused", false}});
    s.insert("workspaces", workspaces);
    s.insert("tabs", tabs);
    s.insert("panes", panes);
    standIn.setState(s);

    const QPointer<QuorlPaneStream> p1 = session->stream("p1");
    pollOnce();
    EXPECT_EQ(ids(session->panes()), (QStringList{"p1", "p2", "p5"}));
    ASSERT_TRUE(session->stream("p5"));
    // Missing from the layout tree: the default size.
    EXPECT_EQ(session->stream("p5")->cols(), 80);
    EXPECT_EQ(session->stream("p5")->rows(), 24);
    EXPECT_EQ(session->stream("p1"), p1.data()) << "a pane keeps its stream";
    EXPECT_EQ(session->workspaces().size(), 1);
    EXPECT_FALSE(session->hasFileViewerModel("w2"));
    EXPECT_FALSE(session->hasWebPreviewModel("w2"));
    EXPECT_TRUE(session->hasFileViewerModel("w1"));
    EXPECT_FALSE(session->workspacePictures().contains("w2"));
    EXPECT_TRUE(parts->events.contains("cancel viewer w2"));
    EXPECT_TRUE(parts->events.contains("close preview w2"));
    EXPECT_FALSE(parts->events.contains("cancel viewer w1"));
}

TEST_F(SessionTest, closingStopsEveryStreamAndCleansUpWithoutTheSession)
{
    ASSERT_EQ(startSession(), Kind::ready);
    session->fileViewerModel("w1");
    session->webPreviewModel("w1");
    QuorlPaneStream *p1 = session->stream("p1");
    p1->start();
    ASSERT_TRUE(waitUntil([&] { return p1->sawFullFrame(); }));
    const QPointer<QuorlPaneStream> guard(p1);
    const QString cacheId = session->cacheSessionId();

    session->close();
    EXPECT_TRUE(session->streamIds().isEmpty());
    EXPECT_FALSE(session->isPolling());
    EXPECT_TRUE(parts->events.contains("cancel viewer w1"));
    EXPECT_TRUE(parts->events.contains("close preview w1"));
    ASSERT_TRUE(waitUntil([&] { return parts->events.contains("remove cache " + cacheId); }));
    EXPECT_LT(parts->events.indexOf("close files"), parts->events.indexOf("remove cache " + cacheId));
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject &line : standIn.streamLog())
            if (line.value("pane").toString() == "p1"
                && line.value("message").toObject().value("type").toString() == "terminal.release")
                return true;
        return false;
    }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());

    // Late work of a closed session opens no streams and no poll.
    runTask(session->loadPanes());
    session->startPolling();
    EXPECT_TRUE(session->streamIds().isEmpty());
    EXPECT_FALSE(session->isPolling());
    EXPECT_EQ(clock->waiting(), 0);
}

TEST_F(SessionTest, commandsSendExactlyTheirWords)
{
    ASSERT_EQ(startSession(), Kind::ready);
    struct Row {
        const char *what;
        std::function<void()> act;
        QStringList argv;
    } rows[] = {
        {"split", [&] { session->splitFocusedPane("right"); },
         {"pane", "split", "p1", "--direction", "right", "--no-focus", "--ratio", "0.500"}},
        {"new tab with a label", [&] { ASSERT_TRUE(runTask(session->newTab(QString("L")))); },
         {"tab", "create", "--workspace", "w1", "--no-focus", "--label", "L"}},
        {"new tab with an empty label", [&] { ASSERT_TRUE(runTask(session->newTab(QString("")))); },
         {"tab", "create", "--workspace", "w1", "--no-focus"}},
        {"rename tab to nothing", [&] { ASSERT_TRUE(runTask(session->renameTab("t2", ""))); },
         {"tab", "rename", "t2", ""}},
        {"new workspace without a label", [&] { ASSERT_TRUE(runTask(session->createWorkspace(""))); },
         {"workspace", "create", "--no-focus"}},
        {"new workspace", [&] { ASSERT_TRUE(runTask(session->createWorkspace("it's $(id)"))); },
         {"workspace", "create", "--no-focus", "--label", "it's $(id)"}},
        {"rename workspace", [&] { ASSERT_TRUE(runTask(session->renameWorkspace("w2", "--force"))); },
         {"workspace", "rename", "w2", "--force"}},
        {"close tab", [&] { runTask(session->closeTab("t2")); }, {"tab", "close", "t2"}},
    };
    for (const Row &row : rows) {
        const qsizetype from = mark();
        row.act();
        EXPECT_TRUE(waitUntil([&] { return sentSince(from, row.argv); })) << row.what;
    }
    // The split pane shows up; new tabs and workspaces were selected.
    EXPECT_EQ(standIn.state().value("workspaces").toArray().size(), 4);
    EXPECT_EQ(session->workspaces().size(), 4);
    EXPECT_EQ(session->selectedWorkspaceId(), session->workspaces().last().workspaceId);
}

TEST_F(SessionTest, aSplitReloadsThePanesAndClosingTheFocusedPaneNeedsTwo)
{
    ASSERT_EQ(startSession(), Kind::ready);
    session->splitFocusedPane("down");
    ASSERT_TRUE(waitUntil([&] { return session->streamIds().size() == 3; }));
    EXPECT_EQ(session->panes().size(), 3);

    const qsizetype from = mark();
    session->closeFocusedPane();
    ASSERT_TRUE(waitUntil([&] { return !session->stream("p1"); }));
    EXPECT_TRUE(sentSince(from, {"pane", "close", "p1"}));
    EXPECT_EQ(session->panes().size(), 2);

    runTask(session->selectTab("t2")); // one pane
    const qsizetype single = mark();
    session->closeFocusedPane();
    drainFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(since(single).isEmpty()) << since(single).size();
}

// A poll that lists the panes while a split or a new tab still waits for its
// layout must not leave a pane half made: every pane gets its place in the
// layout, its terminal stream (not a loading placeholder that never ends),
// and one of them the focus.
TEST_F(SessionTest, aPollDuringASplitOrANewTabLeavesEveryPaneLaidOutStreamingAndOneFocused)
{
    struct Case {
        const char *what;
        std::function<void(QuorlSession &)> act;
        qsizetype panes;
    };
    std::optional<QCoro::Task<QuorlDecode::Result<void>>> newTab;
    const Case cases[] = {
        {"split", [](QuorlSession &s) { s.splitFocusedPane("right"); }, 3},
        {"new tab", [&](QuorlSession &s) { newTab.emplace(s.newTab(QStringLiteral("build"))); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session.reset();
        ASSERT_EQ(startSession(), Kind::ready);
        ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
        standIn.setKnob("delay_ms", QJsonObject{{"pane layout", 4000}});
        const qsizetype from = mark();
        c.act(*session);
        ASSERT_TRUE(waitUntil([&] {
            const auto sent = since(from);
            return std::any_of(sent.begin(), sent.end(), [](const QStringList &argv) {
                return argv.mid(0, 2) == QStringList{"pane", "layout"};
            });
        })) << "the command's own load asks for the layout";
        const int cycles = session->pollCycles();
        clock->advance(timings.poll);
        ASSERT_TRUE(waitUntil([&] { return session->pollCycles() > cycles; }));
        standIn.setKnob("delay_ms", QJsonObject{});

        const auto settled = [&] {
            if (session->panes().size() != c.panes || !session->layout())
                return false;
            QStringList inLayout;
            for (const QuorlLayoutPane &p : session->layout()->panes)
                inLayout << p.paneId;
            QStringList listed = ids(session->panes());
            QStringList streams = session->streamIds();
            inLayout.sort();
            listed.sort();
            streams.sort();
            return inLayout == listed && streams == listed && session->focusedPaneId()
                   && listed.contains(*session->focusedPaneId());
        };
        EXPECT_TRUE(waitUntil(settled, std::chrono::seconds(20)))
            << "panes " << ids(session->panes()).join(',').toStdString() << ", streams "
            << session->streamIds().join(',').toStdString() << ", focused "
            << session->focusedPaneId().value_or("none").toStdString();
        if (newTab)
            runTask(std::move(*newTab));
        newTab.reset();
    }
}

TEST_F(SessionTest, focusMovesReachTheirTargetsThroughDirectionalFocus)
{
    ASSERT_EQ(startSession(), Kind::ready);
    qsizetype from = mark();
    session->movePaneFocus(PaneDirection::right);
    EXPECT_EQ(session->focusedPaneId(), "p2"); // at once
    ASSERT_TRUE(waitUntil([&] { return standInPane("p2").value("focused").toBool(); }));
    EXPECT_TRUE(sentSince(from, {"pane", "focus", "--pane", "p1", "--direction", "right"}));

    from = mark();
    session->movePaneFocus(PaneDirection::right); // the edge
    session->movePaneFocus(PaneDirection::up);
    session->focusPane("p9");
    EXPECT_EQ(session->focusedPaneId(), "p2");
    drainFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(since(from).isEmpty());

    session->movePaneFocus(PaneDirection::left);
    EXPECT_EQ(session->focusedPaneId(), "p1");
    ASSERT_TRUE(waitUntil([&] { return standInPane("p1").value("focused").toBool(); }));
}

TEST_F(SessionTest, quickFocusChangesReachQuorlOneAtATimeEndingOnTheLast)
{
    // Two walks of quorl's focus at once could each start from a pane the
    // other has just left and end on the older target.
    ASSERT_EQ(startSession(), Kind::ready);
    standIn.setKnob("delay_ms", QJsonObject{{"pane focus", 300}});
    const qsizetype from = mark();
    for (const char *pane : {"p2", "p1", "p2", "p1"})
        session->focusPane(pane);
    EXPECT_EQ(session->focusedPaneId(), "p1");
    ASSERT_TRUE(waitUntil([&] { return since(from).size() >= 2; }));
    drainFor(std::chrono::milliseconds(700));
    std::vector<std::string> sent;
    for (const QStringList &argv : since(from))
        sent.push_back(argv.join(u' ').toStdString());
    EXPECT_EQ(sent, (std::vector<std::string>{"pane focus --pane p1 --direction right",
                                              "pane focus --pane p2 --direction left"}));
    EXPECT_TRUE(standInPane("p1").value("focused").toBool());
}

TEST_F(SessionTest, selectionByDigitAndInTurnShowsTheCachedTabAtOnce)
{
    ASSERT_EQ(startSession(), Kind::ready);
    session->selectAdjacentTab(true);
    ASSERT_TRUE(waitUntil([&] { return standIn.argvLog().contains(QStringList{"tab", "focus", "t2"}); }));
    EXPECT_EQ(ids(session->panes()), QStringList{"p3"});
    EXPECT_EQ(session->selectedTabId(), "t2");
    EXPECT_EQ(session->focusedPaneId(), "p3");

    const qsizetype from = mark();
    session->selectTabNumber(9); // already the last
    drainFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(since(from).isEmpty());

    session->selectTabNumber(1);
    // The remembered arrangement of t1 shows before the host answers.
    EXPECT_EQ(session->selectedTabId(), "t1");
    EXPECT_EQ(ids(session->panes()), (QStringList{"p1", "p2"}));
    ASSERT_TRUE(waitUntil([&] { return standIn.argvLog().contains(QStringList{"tab", "focus", "t1"}); }));

    session->selectWorkspaceNumber(2);
    ASSERT_TRUE(waitUntil([&] { return ids(session->panes()) == QStringList{"p4"}; }));
    EXPECT_EQ(session->selectedWorkspaceId(), "w2");
    EXPECT_EQ(session->selectedTabId(), "t3");
    session->selectWorkspaceNumber(5);
    const qsizetype back = mark();
    session->selectWorkspaceNumber(1);
    EXPECT_EQ(session->selectedWorkspaceId(), "w1");
    EXPECT_EQ(session->selectedTabId(), "t1");
    EXPECT_EQ(ids(session->panes()), (QStringList{"p1", "p2"}));
    EXPECT_TRUE(waitUntil([&] { return sentSince(back, {"workspace", "focus", "w1"}); }));
}

TEST_F(SessionTest, aTabSwitchDropsTheLatePaneListOfTheOldTab)
{
    ASSERT_EQ(startSession(), Kind::ready);
    standIn.setKnob("delay_ms", QJsonObject{{"pane list", 600}});
    bool switched = false;
    QStringList wrong;
    QObject::connect(session.get(), &QuorlSession::changed, [&](Field f) {
        if (!switched)
            return;
        if (f == Field::panes)
            for (const QuorlPane &p : session->panes())
                if (p.tabId != "t2")
                    wrong << p.paneId;
        if (f == Field::layout && session->layout() && session->layout()->tabId != "t2")
            wrong << "layout";
    });
    auto late = session->loadPanes(); // t1's list is on its way
    drainFor(std::chrono::milliseconds(50));
    switched = true;
    runTask(session->selectTab("t2"));
    runTask(std::move(late));
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(',').toStdString();
    EXPECT_EQ(ids(session->panes()), QStringList{"p3"});
    ASSERT_TRUE(session->layout());
    EXPECT_EQ(session->layout()->tabId, "t2");
    EXPECT_EQ(session->streamIds(), QStringList{"p3"});
}

// A pane list made before a pane closes and answered after the reload that
// followed the close is old: the closed pane never shows again, and its
// terminal is not attached once more.
TEST_F(SessionTest, aPaneListMadeBeforeAPaneCloseNeverShowsAfterIt)
{
    ASSERT_EQ(startSession(), Kind::ready);
    const QString closed = "p1";
    ASSERT_TRUE(session->stream(closed));
    standIn.setKnob("late_reply_ms", QJsonObject{{"pane list", 1500}});
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    const int cycles = session->pollCycles();
    clock->advance(timings.poll); // the poll asks for the pane list
    ASSERT_TRUE(waitUntil([&] {
        return !standIn.state().value("knobs").toObject().value("late_reply_ms").toObject().contains("pane list");
    })) << "the stand-in has made the list that still holds the pane";
    runTask(session->closePane(closed));
    ASSERT_FALSE(ids(session->panes()).contains(closed));
    bool back = false;
    QObject::connect(session.get(), &QuorlSession::changed, [&](Field f) {
        back |= f == Field::panes && ids(session->panes()).contains(closed);
        back |= bool(session->stream(closed));
    });
    ASSERT_TRUE(waitUntil([&] { return session->pollCycles() > cycles; }));
    drainFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(back);
    EXPECT_FALSE(ids(session->panes()).contains(closed));
    EXPECT_FALSE(session->streamIds().contains(closed));
}

TEST_F(SessionTest, pollCyclesNeverOverlap)
{
    ASSERT_EQ(startSession(), Kind::ready);
    standIn.setKnob("delay_ms", QJsonObject{{"agent list", 700}});
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    const qsizetype from = mark();
    const int before = session->pollCycles();
    clock->advance(timings.poll);
    for (int i = 0; i < 5; ++i) {
        drainFor(std::chrono::milliseconds(40));
        EXPECT_EQ(clock->waiting(), 0) << "no sleep while a cycle runs";
        clock->advance(timings.poll);
    }
    ASSERT_TRUE(waitUntil([&] { return session->pollCycles() == before + 1; }));
    const QStringList agentList{"agent", "list"};
    EXPECT_EQ(since(from).count(agentList), 1);
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() == 1; }));
    drainFor(std::chrono::milliseconds(100));
    EXPECT_EQ(session->pollCycles(), before + 1) << "the next cycle waits for the clock";
}

TEST_F(SessionTest, anEndlessAgentListIsCutOffAndThePollGoesOn)
{
    ASSERT_EQ(startSession(), Kind::ready);
    standIn.setKnob("endless_reply", QJsonArray{"agent list"});
    const int before = session->pollCycles();
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    clock->advance(timings.poll);
    ASSERT_TRUE(waitUntil([&] { return session->pollCycles() > before; }, std::chrono::seconds(60)))
        << "the poll waits for an answer that never ends";
}

TEST_F(SessionTest, destroyingTheSessionMidRequestIsSafe)
{
    struct Row {
        const char *what;
        const char *slowCommand;
        std::function<void(QuorlSession &)> act;
    } rows[] = {
        {"attach", "workspace list", [](QuorlSession &s) { s.start(); }},
        {"pane list", "pane list", [](QuorlSession &s) { (void)s.loadPanes(); }},
        {"tab selection", "tab list", [](QuorlSession &s) { (void)s.selectWorkspace("w2"); }},
        {"new tab", "tab create", [](QuorlSession &s) { (void)s.newTab(QString("x")); }},
        {"focus", "pane focus", [](QuorlSession &s) { s.focusPane("p2"); }},
        {"poll", "agent list", [this](QuorlSession &) { clock->advance(timings.poll); }},
    };
    for (const Row &row : rows) {
        session.reset();
        standIn.setKnob("delay_ms", QJsonObject());
        if (std::string(row.what) != "attach") {
            ASSERT_EQ(startSession(), Kind::ready) << row.what;
        } else {
            make();
        }
        if (std::string(row.what) == "poll") {
            ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
        }
        standIn.setKnob("delay_ms", QJsonObject{{row.slowCommand, 300}});
        const qsizetype from = mark();
        row.act(*session);
        ASSERT_TRUE(waitUntil([&] {
            for (const QStringList &argv : since(from))
                if (argv.join(' ').startsWith(QString::fromLatin1(row.slowCommand)))
                    return true;
            return false;
        })) << row.what;
        session.reset(); // the host is still answering
        drainFor(std::chrono::milliseconds(500));
    }
}

TEST_F(SessionTest, anAttachWithoutServerOrWithAnotherProtocolSaysSo)
{
    standIn.stopServers();
    standIn.setKnob("server_start_blocked", true);
    timings.attachDeadline = std::chrono::milliseconds(300);
    ASSERT_EQ(startSession(), Kind::notRunning);
    EXPECT_FALSE(session->isPolling());
    session->fail("lost");
    EXPECT_EQ(session->phase(), QuorlSession::Phase::error("lost"));

    standIn.setKnob("server_start_blocked", QJsonValue());
    standIn.setKnob("server_protocol", 2);
    standIn.setKnob("server_version", "0.8.0");
    ASSERT_TRUE(standIn.startServer());
    ASSERT_EQ(startSession(), Kind::protocolMismatch); // start runs again after notRunning
    const QuorlProtocolMismatch m = *session->phase().mismatch;
    EXPECT_EQ(m.serverProtocol, 2);
    EXPECT_TRUE(m.serverIsOlder);
    EXPECT_EQ(QuorlMismatchGuidance::make(m).title, "The running quorl server is older than the quorl Kestrow uses");

    standIn.setKnob("server_protocol", QJsonValue());
    standIn.stopServers();
    ASSERT_TRUE(standIn.startServer());
    EXPECT_EQ(startSession(), Kind::ready);
}

TEST_F(SessionTest, aFailedFirstTabListIsAnErrorAndThePollGoesOn)
{
    standIn.setKnob("fail", QJsonObject{{"tab list", QJsonObject{{"code", "boom"}, {"message", "tabs broke"}}}});
    ASSERT_EQ(startSession(), Kind::error);
    EXPECT_EQ(session->phase().errorText, "tabs broke");
    EXPECT_TRUE(waitUntil([&] { return session->isPolling(); }));
    standIn.setKnob("fail", QJsonValue());
    pollOnce();
    EXPECT_EQ(session->phase().kind, Kind::error) << "an error of the first refresh stays";
    EXPECT_EQ(session->tabs().size(), 2);
}

TEST_F(SessionTest, aSnapshotIsRestoredWhereItStillApplies)
{
    QuorlSnapshot snapshot;
    snapshot.workspaceId = "w2";
    snapshot.tabId = "t3";
    snapshot.paneId = "p4";
    snapshot.zoomed = true;
    snapshot.inputMode = TerminalInputMode::prompt;
    snapshot.webPreviews.insert("w2", WebPreviewMemory{8080, {}});
    make(snapshot);
    EXPECT_TRUE(session->zoomed());
    EXPECT_EQ(session->inputMode(), TerminalInputMode::keyboard);
    ASSERT_EQ(startSession(), Kind::ready);
    EXPECT_EQ(session->selectedWorkspaceId(), "w2");
    EXPECT_EQ(session->selectedTabId(), "t3");
    EXPECT_EQ(session->focusedPaneId(), "p4");
    EXPECT_EQ(session->webPreviewMemory().value("w2").selectedPort, 8080);
    EXPECT_EQ(session->restoring()->workspaceId, std::nullopt);
    EXPECT_EQ(session->restoring()->tabId, std::nullopt);

    session.reset();
    seedTwoWorkspaces(standIn); // the first session focused w2 there
    snapshot.workspaceId = "w9";
    snapshot.tabId = "t9";
    snapshot.paneId = "p9";
    make(snapshot);
    ASSERT_EQ(startSession(), Kind::ready);
    EXPECT_EQ(session->selectedWorkspaceId(), "w1");
    EXPECT_EQ(session->selectedTabId(), "t1");
    EXPECT_EQ(session->focusedPaneId(), "p1");
    EXPECT_EQ(session->restoring()->workspaceId, std::nullopt);
}

TEST_F(SessionTest, aNotificationRevealDoesWhatStillAppliesAndZoomsWhenCompact)
{
    ASSERT_EQ(startSession(), Kind::ready);
    QuorlSnapshot gone;
    gone.workspaceId = "w2";
    gone.tabId = "t9";
    gone.paneId = "p9";
    runTask(session->revealNotificationTarget(gone));
    EXPECT_EQ(session->selectedWorkspaceId(), "w2");
    EXPECT_EQ(session->selectedTabId(), "t3");
    EXPECT_EQ(session->focusedPaneId(), "p4");
    EXPECT_FALSE(session->zoomed());

    session->setUIIsCompactPreferred(true);
    QuorlSnapshot there;
    there.workspaceId = "w1";
    there.tabId = "t2";
    there.paneId = "p3";
    runTask(session->revealNotificationTarget(there));
    EXPECT_EQ(session->selectedWorkspaceId(), "w1");
    EXPECT_EQ(session->selectedTabId(), "t2");
    EXPECT_EQ(session->focusedPaneId(), "p3");
    EXPECT_TRUE(session->zoomed());

    // An agent row selects its place without asking whether it is listed.
    QuorlAgent agent;
    agent.agent = "coder";
    agent.workspaceId = QString("w2");
    agent.tabId = QString("t3");
    agent.paneId = QString("p4");
    runTask(session->revealAgent(agent));
    EXPECT_EQ(session->selectedWorkspaceId(), "w2");
    EXPECT_EQ(session->selectedTabId(), "t3");
    EXPECT_EQ(session->focusedPaneId(), "p4");

    // A failure after ready changes nothing.
    session->fail("late");
    EXPECT_EQ(session->phase().kind, Kind::ready);
}

TEST_F(SessionTest, headBranchesLabelRepositoryWorkspaces)
{
    const QString repo = standIn.home() + "/repo";
    QDir().mkpath(repo);
    auto git = [&](const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(repo);
        p.start("git", QStringList{"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=feature/x"}
                           + args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    };
    ASSERT_TRUE(git({"init", "-q"}));
    ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "one"}));
    // Only a repository with a linked worktree open heads a group.
    ASSERT_TRUE(git({"worktree", "add", "-q", "-b", "other", standIn.home() + "/linked"}));
    QJsonObject s = standIn.state();
    QJsonArray workspaces = s.value("workspaces").toArray();
    QJsonObject w1 = workspaces.at(0).toObject();
    w1.insert("checkout_path", repo);
    workspaces.replace(0, w1);
    QJsonObject w2 = workspaces.at(1).toObject();
    w2.insert("checkout_path", standIn.home() + "/linked");
    workspaces.replace(1, w2);
    s.insert("workspaces", workspaces);
    standIn.setState(s);

    ASSERT_EQ(startSession(), Kind::ready);
    ASSERT_TRUE(waitUntil([&] { return !session->headBranches().isEmpty(); }));
    const QuorlWorkspace &workspace = session->workspaces().at(0);
    ASSERT_TRUE(workspace.worktree);
    EXPECT_EQ(session->branchLabel(workspace), "feature/x");
    EXPECT_EQ(session->headBranches().size(), 1) << "only group heads are asked";

    ASSERT_TRUE(git({"checkout", "-q", "--detach"}));
    pollOnce();
    const auto label = session->branchLabel(session->workspaces().at(0));
    ASSERT_TRUE(label);
    EXPECT_FALSE(label->startsWith('@'));
    EXPECT_GE(label->size(), 7);
}

TEST_F(SessionTest, webPreviewsReadAndWriteTheSessionsMemoryWhileItLives)
{
    std::optional<WebPreviewContext> context;
    QuorlSessionServices services = recordingServices(parts);
    auto make = services.makeWebPreview;
    services.makeWebPreview = [&, make](const WebPreviewContext &c) {
        context = c;
        return make(c);
    };
    QuorlSnapshot snapshot;
    snapshot.webPreviews.insert("w1", WebPreviewMemory{3000, {{"3000", "/a"}}});
    session = std::make_unique<QuorlSession>(QuorlClient(link), "host", QString("me@host:22"), std::nullopt,
                                             snapshot, services, clock, timings);
    EXPECT_EQ(session->webPreviewModel("w1"), session->webPreviewModel("w1"));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->hostKey, "me@host:22");
    EXPECT_EQ(context->readMemory(), (WebPreviewMemory{3000, {{"3000", "/a"}}}));
    context->writeMemory(WebPreviewMemory{8080, {}});
    EXPECT_EQ(session->webPreviewMemory().value("w1").selectedPort, 8080);

    session.reset();
    EXPECT_EQ(context->readMemory(), std::nullopt);
    context->writeMemory(WebPreviewMemory{1, {}}); // nothing to write to
    EXPECT_EQ(runTask(context->currentDirectory()), std::nullopt);
}

TEST_F(SessionTest, closingTheSelectedTabPicksAnotherAndForgetsIt)
{
    ASSERT_EQ(startSession(), Kind::ready);
    runTask(session->selectTab("t2"));
    runTask(session->selectTab("t1")); // t2 is now cached
    ASSERT_TRUE(session->topology().tab("w1", "t2"));
    runTask(session->closeTab("t2"));
    EXPECT_FALSE(session->topology().tab("w1", "t2"));
    runTask(session->closeTab("t1"));
    EXPECT_EQ(session->tabs().size(), 0);
    EXPECT_EQ(session->selectedTabId(), std::nullopt);
    EXPECT_TRUE(session->panes().isEmpty());
    EXPECT_TRUE(session->streamIds().isEmpty());
}

// A poll that finds the host as it was publishes nothing: what follows the
// session rebuilds on each change (the workspace's screen buttons are made
// again, and a button that had the keyboard loses it).
TEST_F(SessionTest, aPollThatFindsNothingNewPublishesNoChange)
{
    ASSERT_EQ(startSession(), Kind::ready);
    session->setScreen(WorkspaceScreen::files);
    pollOnce(); // whatever the start still had to settle
    QList<QuorlSession::Field> published;
    QObject::connect(session.get(), &QuorlSession::changed, [&](QuorlSession::Field f) { published << f; });
    pollOnce();
    pollOnce();
    EXPECT_FALSE(published.contains(QuorlSession::Field::workspaceScreens));
    EXPECT_FALSE(published.contains(QuorlSession::Field::workspaces));
    EXPECT_FALSE(published.contains(QuorlSession::Field::tabs));
    EXPECT_EQ(session->workspaceScreens().value("w1"), WorkspaceScreen::files);
}

TEST_F(SessionTest, screensAndShortcutFacts)
{
    ASSERT_EQ(startSession(), Kind::ready);
    EXPECT_EQ(session->currentScreen(), WorkspaceScreen::terminal);
    session->setScreen(WorkspaceScreen::desktop);
    EXPECT_EQ(session->currentScreen(), WorkspaceScreen::terminal);
    session->setRemoteDesktopAvailable(true);
    session->setScreen(WorkspaceScreen::desktop);
    EXPECT_EQ(session->currentScreen(), WorkspaceScreen::desktop);
    session->setScreen(WorkspaceScreen::files);
    EXPECT_EQ(session->workspaceScreens().value("w1"), WorkspaceScreen::files);
    session->setScreen(WorkspaceScreen::terminal);
    EXPECT_FALSE(session->workspaceScreens().contains("w1"));

    const ShortcutContext facts = session->shortcutContext(true);
    EXPECT_EQ(facts.tabCount, 2);
    EXPECT_EQ(facts.paneCount, 2);
    EXPECT_TRUE(facts.compact && facts.hasFocusedPane && facts.hasLayout && !facts.promptOpen);
    session->insertOpenPrompt(QUuid::createUuid());
    EXPECT_TRUE(session->shortcutContext(false).promptOpen);

    session->setInputMode(TerminalInputMode::prompt);
    EXPECT_EQ(session->terminalKeyboard(), std::nullopt);
    session->setInputMode(TerminalInputMode::keyboard);
    session->setKeyboardResumable(true);
    session->setKeyboardRequested(true);
    EXPECT_FALSE(session->keyboardResumable());
    EXPECT_EQ(session->terminalKeyboard(), true);
}

} // namespace

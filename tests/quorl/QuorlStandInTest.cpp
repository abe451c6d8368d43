// The client against the quorl stand-in on this machine: real processes, a
// real server daemon and real PTYs, through the quorl area's own local link
// and through the application's host link for this computer.
#include "fixtures/quorl/QuorlStandIn.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/QuorlClient.h"
#include "quorl/QuorlPaneStream.h"
#include "ssh/HostQuorlLink.h"

#include "support/AsyncTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrow;
using kestrow::test::ProcessQuorlLink;
using kestrow::test::QuorlStandIn;
using kestrow::test::runTask;
using kestrow::test::waitUntil;

namespace {

enum class Via { processLink, hostLink };

// Attach time moved by hand: a pause lasts until the test moves the clock
// past its end (or the attach is cancelled), however long the attempts take.
struct ManualAttachClock final : QuorlAttachClock {
    std::chrono::milliseconds time{0};
    int pauses = 0; // pauses started so far
    std::chrono::milliseconds now() const override { return time; }
    QCoro::Task<> pause(std::chrono::milliseconds duration, QuorlCancellation cancel) override
    {
        const auto due = time + duration;
        ++pauses;
        const QuorlCancellation tick;
        while (time < due && !cancel.isCancelled())
            co_await tick.pause(std::chrono::milliseconds(5));
    }
};

struct StandIn : ::testing::TestWithParam<Via> {
    QuorlStandIn standIn;
    std::shared_ptr<QuorlLink> link;

    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        if (GetParam() == Via::processLink) {
            link = std::make_shared<ProcessQuorlLink>(standIn.environment(), standIn.home());
            return;
        }
        link = std::make_shared<HostQuorlLink>(HostLink(standIn.localHost()));
    }
    void TearDown() override
    {
#if defined(__SANITIZE_ADDRESS__)
        // Closed commands get two seconds to end; let them, so the leak
        // checker sees only what would stay behind for good.
        waitUntil([] { return false; }, std::chrono::milliseconds(2300));
#endif
    }
    QuorlClient client(std::optional<QString> session = std::nullopt) const { return QuorlClient(link, session); }
    QStringList lastArgv(const QString &first) const
    {
        const auto log = standIn.argvLog();
        for (auto it = log.crbegin(); it != log.crend(); ++it)
            if (!it->isEmpty() && it->first() == first)
                return *it;
        return {};
    }
    int count(const QStringList &argv) const { return int(standIn.argvLog().count(argv)); }
};

TEST_P(StandIn, detectionFindsTheStandInAndItsVersion)
{
    QuorlDetection d = runTask(client().detect());
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.version, "0.9.1");
    EXPECT_EQ(d.path, standIn.binPath());
    EXPECT_FALSE(d.serverRunning);

    ASSERT_TRUE(standIn.startServer());
    EXPECT_TRUE(runTask(client().detect()).serverRunning);
}

TEST_P(StandIn, detectionOfAHostWithoutQuorlFindsNothing)
{
    QFile::remove(standIn.binPath());
    EXPECT_EQ(runTask(client().detect()), QuorlDetection{});
}

TEST_P(StandIn, attachingStartsTheServerAndThenListsWorkspaces)
{
    standIn.seedOneWorkspace();
    auto outcome = runTask(client().loadWorkspaces(std::chrono::seconds(8)));
    EXPECT_EQ(outcome.kind, QuorlClient::AttachOutcome::Kind::ready);
    EXPECT_EQ(count({"server"}), 1);
    EXPECT_TRUE(standIn.serverRunning());
    auto tabs = runTask(client().listTabs("w1"));
    ASSERT_TRUE(tabs.has_value()) << tabs.error().description().toStdString();
    EXPECT_EQ(tabs->first().tabId, "t1");
}

TEST_P(StandIn, attachingWithASessionNameNeverStartsAServer)
{
    QJsonObject s = standIn.state();
    s.insert("sessions", QJsonArray{QJsonObject{{"name", "default"}, {"default", true}}, QJsonObject{{"name", "work"}}});
    standIn.setState(s);
    auto outcome = runTask(client(QString("work")).loadWorkspaces(std::chrono::seconds(8)));
    EXPECT_EQ(outcome.kind, QuorlClient::AttachOutcome::Kind::notRunning);
    EXPECT_EQ(count({"server"}), 0);
    EXPECT_EQ(lastArgv("--session"), (QStringList{"--session", "work", "workspace", "list"}));

    auto sessions = runTask(client(QString("work")).listSessions());
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ(sessions->size(), 2);
    EXPECT_EQ(lastArgv("session"), (QStringList{"session", "list", "--json"}));
}

TEST_P(StandIn, aServerThatNeverAnswersEndsAsNotRunningAtTheDeadline)
{
    standIn.setKnob("server_start_blocked", true);
    auto clock = std::make_shared<ManualAttachClock>();
    bool done = false;
    QuorlClient::AttachOutcome outcome;
    auto attach = [](QuorlClient c, std::shared_ptr<ManualAttachClock> clock, QuorlClient::AttachOutcome *out,
                     bool *done) -> QCoro::Task<> {
        *out = co_await c.loadWorkspaces(std::chrono::milliseconds(1200), QuorlCancellation(), clock);
        *done = true;
    };
    auto task = attach(client(), clock, &outcome, &done);
    // Each pause ends as the clock moves 400 ms on.
    for (int seen = 0; !done;) {
        ASSERT_TRUE(waitUntil([&] { return done || clock->pauses > seen; }));
        if (clock->pauses > seen) {
            seen = clock->pauses;
            clock->time += std::chrono::milliseconds(400);
        }
    }
    EXPECT_EQ(outcome.kind, QuorlClient::AttachOutcome::Kind::notRunning);
    // The first try, then attempts at 0, 400 and 800 ms; at 1200 ms the deadline has come.
    EXPECT_EQ(count({"workspace", "list"}), 4);
    EXPECT_EQ(clock->pauses, 3);
    EXPECT_EQ(clock->time, std::chrono::milliseconds(1200));
}

TEST_P(StandIn, aCancelledAttachEndsAtOnce)
{
    standIn.setKnob("server_start_blocked", true);
    QuorlCancellation cancel;
    auto clock = std::make_shared<ManualAttachClock>();
    bool done = false;
    QuorlClient::AttachOutcome outcome;
    auto attach = [](QuorlClient c, QuorlCancellation cancel, std::shared_ptr<ManualAttachClock> clock,
                     QuorlClient::AttachOutcome *out, bool *done) -> QCoro::Task<> {
        *out = co_await c.loadWorkspaces(std::chrono::seconds(30), cancel, clock);
        *done = true;
    };
    auto task = attach(client(), cancel, clock, &outcome, &done);
    ASSERT_TRUE(waitUntil([&] { return count({"server"}) == 1; }));
    cancel.cancel();
    // The clock stands still: the attach ends without its pause or its deadline.
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_LE(count({"workspace", "list"}), 2) << "at most the attempt under way";
    EXPECT_EQ(outcome.kind, QuorlClient::AttachOutcome::Kind::notRunning);
}

TEST_P(StandIn, aProtocolMismatchCarriesItsFacts)
{
    ASSERT_TRUE(standIn.startServer());
    standIn.setKnob("server_protocol", 2);
    standIn.setKnob("server_version", "0.8.0");
    // The facts stand anywhere in the server's words, which come back as said.
    const QString said = "refused: the client protocol 3 is newer than server protocol 2 here";
    standIn.setKnob("mismatch_message", said);
    auto outcome = runTask(client().loadWorkspaces(std::chrono::seconds(8)));
    ASSERT_EQ(outcome.kind, QuorlClient::AttachOutcome::Kind::protocolMismatch);
    const QuorlProtocolMismatch &m = *outcome.mismatch;
    EXPECT_EQ(m.clientProtocol, 3);
    EXPECT_EQ(m.serverProtocol, 2);
    EXPECT_EQ(m.serverVersion, "0.8.0");
    EXPECT_EQ(m.clientVersion, "0.9.1");
    EXPECT_TRUE(m.serverIsOlder);
    ASSERT_FALSE(m.binaries.isEmpty());
    EXPECT_EQ(m.binaries.first().path, standIn.binPath());
    EXPECT_EQ(m.message, said);
}

TEST_P(StandIn, everyWordReachesQuorlUnchanged)
{
    standIn.seedOneWorkspace();
    ASSERT_TRUE(standIn.startServer());
    const QStringList hazards{"it's",       "$(touch pwned)", "`touch pwned`", "a; touch pwned", "two\nlines",
                              "--force",    "\"quoted\"",     "back\\slash",   "*",              "'",
                              "$HOME ~ !x", "",               "tab\there",     "'\"'\"'",        "trailing\\",
                              "\\'",       "\\\\"};
    // Each one as a tab's label: sent, logged and read back unchanged.
    for (const QString &label : hazards) {
        auto r = runTask(client().run({"tab", "rename", "t1", label}));
        ASSERT_TRUE(r.has_value()) << r.error().description().toStdString();
        EXPECT_EQ(lastArgv("tab"), (QStringList{"tab", "rename", "t1", label}));
        auto tabs = runTask(client().listTabs("w1"));
        ASSERT_TRUE(tabs.has_value());
        EXPECT_EQ(tabs->first().label.value_or("<none>"), label);
    }
    EXPECT_FALSE(QFile::exists(standIn.home() + "/pwned"));
}

TEST_P(StandIn, takesNoWordsAfterATabsLabel)
{
    standIn.seedOneWorkspace();
    ASSERT_TRUE(standIn.startServer());
    auto extra = runTask(client().run({"tab", "rename", "t1", "label", "more"}));
    ASSERT_FALSE(extra.has_value());
    EXPECT_EQ(extra.error().kind, QuorlDecode::Failure::Kind::server);
    auto tabs = runTask(client().listTabs("w1"));
    ASSERT_TRUE(tabs.has_value());
    EXPECT_EQ(tabs->first().label, std::nullopt) << "a refused rename changes nothing";
}

TEST_P(StandIn, theSessionListWaitsItsDelayBeforeAnswering)
{
    standIn.setKnob("delay_ms", QJsonObject{{"session list", 300}});
    QElapsedTimer t;
    t.start();
    auto sessions = runTask(client().listSessions());
    ASSERT_TRUE(sessions.has_value()) << sessions.error().description().toStdString();
    EXPECT_GE(t.elapsed(), 300);
}

TEST_P(StandIn, quorlErrorsAndPlainFailuresAreToldApart)
{
    standIn.seedOneWorkspace();
    ASSERT_TRUE(standIn.startServer());
    // Whatever code and message quorl gives, the client passes them on as given.
    standIn.setKnob("fail", QJsonObject{{"tab list", QJsonObject{{"code", "some_code_of_quorls"},
                                                                 {"message", "quorl's own words"},
                                                                 {"exit", 1}}}});
    auto refused = runTask(client().listTabs("w1"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, QuorlDecode::Failure::Kind::server);
    EXPECT_EQ(refused.error().error, (QuorlError{"some_code_of_quorls", "quorl's own words"}));
    EXPECT_EQ(refused.error().description(), "quorl's own words");
    standIn.setKnob("fail", QJsonObject{});

    standIn.setKnob("raw_reply", QJsonObject{{"tab list", "{\"result\":{\"tabs\":[{\"tab_id\":7}]}}\n"}});
    auto badType = runTask(client().listTabs("w1"));
    ASSERT_FALSE(badType.has_value());
    EXPECT_EQ(badType.error().kind, QuorlDecode::Failure::Kind::decoding);
    EXPECT_TRUE(badType.error().description().contains("tabs[0].tab_id"));

    // A quorl first on the search path that fails without an error object.
    QTemporaryDir dir;
    QFile fake(dir.path() + "/quorl");
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\necho '  it broke  ' >&2\nexit 3\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    auto failed = runTask(QuorlClient(link, std::nullopt, dir.path(), true).run({"workspace", "list"}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, QuorlDecode::Failure::Kind::exit);
    EXPECT_EQ(failed.error().exitCode, 3);
    EXPECT_EQ(failed.error().description(), "it broke");
}

// A quorl first on the search path that prints what the given shell text prints.
std::unique_ptr<QTemporaryDir> fakeQuorl(const QByteArray &body)
{
    auto dir = std::make_unique<QTemporaryDir>();
    QFile fake(dir->path() + "/quorl");
    if (!fake.open(QIODevice::WriteOnly))
        return nullptr;
    fake.write("#!/bin/sh\n" + body + "\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    return dir;
}

TEST_P(StandIn, aReplyIsKeptWholeUpTo64MiBAndRefusedPastIt)
{
    const qint64 limit = qint64(64) * 1024 * 1024;
    const QByteArray reply = "{\"result\":{\"workspaces\":[{\"workspace_id\":\"w9\"}]}}";
    // The reply padded with blanks to a total size, its line feed included.
    auto padded = [&](qint64 total) {
        return "printf '%s' '" + reply + "'; head -c " + QByteArray::number(total - reply.size() - 1)
            + " /dev/zero | tr '\\0' ' '; echo";
    };
    auto exactly = fakeQuorl(padded(limit));
    ASSERT_TRUE(exactly);
    const QuorlClient whole(link, std::nullopt, exactly->path(), true);
    auto listed = runTask(whole.run({"workspace", "list"}));
    ASSERT_TRUE(listed.has_value()) << listed.error().description().toStdString();
    EXPECT_EQ(listed->size(), limit);
    auto decoded = QuorlDecode::result<QList<QuorlWorkspace>>("workspaces", *listed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->first().workspaceId, "w9");

    for (const QByteArray &body : {padded(limit + 1), QByteArray("exec tr '\\0' x < /dev/zero")}) {
        auto fake = fakeQuorl(body);
        ASSERT_TRUE(fake);
        const QuorlClient flooded(link, std::nullopt, fake->path(), true);
        auto refused = runTask(flooded.run({"workspace", "list"}));
        ASSERT_FALSE(refused.has_value()) << body.constData();
        EXPECT_EQ(refused.error().kind, QuorlDecode::Failure::Kind::link);
        EXPECT_EQ(refused.error().description(), "quorl's reply is larger than 64 MiB.");
        // Detection reads a host script's output under the same bound.
        EXPECT_EQ(runTask(flooded.detect()), QuorlDetection{});
    }
}

TEST_P(StandIn, aPaneStreamLineWithoutEndEndsTheStreamClearly)
{
    QuorlPaneStream stream("p1", link, 80, 24, [](int, int) { return QStringLiteral("exec tr '\\0' x < /dev/zero"); });
    std::optional<QString> reason;
    bool closed = false;
    stream.onClosed = [&](const std::optional<QString> &r) {
        reason = r;
        closed = true;
    };
    stream.start();
    ASSERT_TRUE(waitUntil([&] { return closed; }, std::chrono::seconds(60)));
    EXPECT_EQ(reason, "quorl sent a line larger than 16 MiB; the pane stream was ended.");
    EXPECT_FALSE(stream.isRunning());
}

TEST_P(StandIn, focusWalksQuorlsDirectionalFocusToThePane)
{
    standIn.seedOneWorkspace();
    ASSERT_TRUE(standIn.startServer());
    auto split = runTask(client().run({"pane", "split", "p1", "--direction", "right", "--no-focus", "--ratio", "0.500"}));
    ASSERT_TRUE(split.has_value());
    auto panes = runTask(client().listPanes("w1"));
    ASSERT_TRUE(panes.has_value());
    ASSERT_EQ(panes->size(), 2);
    const QString second = panes->at(1).paneId;
    ASSERT_TRUE(runTask(client().focusPane(second, std::nullopt)).has_value());
    auto layout = runTask(client().paneLayout("p1"));
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->focusedPaneId, second);
    EXPECT_EQ(lastArgv("pane"), (QStringList{"pane", "layout", "--pane", "p1"}));
    EXPECT_EQ(count({"pane", "focus", "--pane", "p1", "--direction", "right"}), 1);
}

struct GitRepo : StandIn {
    QString repo;
    void SetUp() override
    {
        StandIn::SetUp();
        repo = standIn.home() + "/proj";
        QDir().mkpath(repo);
        auto git = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(repo);
            p.setProcessEnvironment(standIn.environment());
            p.start("git", QStringList{"-c", "user.name=t", "-c", "user.email=t@example.invalid"} + args);
            p.waitForFinished();
            ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
        };
        git({"init", "-q", "-b", "main"});
        git({"commit", "-q", "--allow-empty", "-m", "start"});
        QJsonObject s = standIn.state();
        s.insert("workspaces", QJsonArray{QJsonObject{{"workspace_id", "w1"}, {"checkout_path", repo}}});
        s.insert("tabs", QJsonArray{QJsonObject{{"tab_id", "t1"}, {"workspace_id", "w1"}}});
        s.insert("panes", QJsonArray{QJsonObject{{"pane_id", "p1"}, {"tab_id", "t1"}, {"workspace_id", "w1"}}});
        standIn.setState(s);
        ASSERT_TRUE(standIn.startServer());
    }
};

TEST_P(GitRepo, worktreesAreCreatedListedOpenedAndRemovedOnRealCheckouts)
{
    auto created = runTask(client().createWorktree("w1", "feature/x"));
    ASSERT_TRUE(created.has_value()) << created.error().description().toStdString();
    ASSERT_TRUE(created->workspace.worktree.has_value());
    EXPECT_TRUE(created->workspace.worktree->isLinkedWorktree);
    const QString path = created->workspace.worktree->checkoutPath;

    auto list = runTask(client().listWorktrees("w1"));
    ASSERT_TRUE(list.has_value()) << list.error().description().toStdString();
    ASSERT_EQ(list->linkedWorktrees().size(), 1);
    EXPECT_EQ(list->linkedWorktrees().first().displayName(), "feature/x");
    EXPECT_EQ(list->linkedWorktrees().first().openWorkspaceId, created->workspace.workspaceId);

    auto opened = runTask(client().openWorktree("w1", path));
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->alreadyOpen);

    auto branches = runTask(client().headBranches({repo, path, standIn.home() + "/not a repo"}));
    ASSERT_TRUE(branches.has_value());
    EXPECT_EQ(branches->value(repo), "main");
    EXPECT_EQ(branches->value(path), "feature/x");
    EXPECT_EQ(branches->size(), 2);

    QFile dirt(path + "/new file");
    ASSERT_TRUE(dirt.open(QIODevice::WriteOnly));
    dirt.close();
    const QString ws = created->workspace.workspaceId;
    auto refused = runTask(client().run({"worktree", "remove", "--workspace", ws}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.code, "dirty_worktree_requires_force");
    auto group = runTask(client().run({"workspace", "close", "w1"}));
    ASSERT_FALSE(group.has_value());
    EXPECT_EQ(group.error().error.code, "workspace_group_close_required");
    ASSERT_TRUE(runTask(client().run({"worktree", "remove", "--workspace", ws, "--force"})).has_value());
    EXPECT_FALSE(QDir(path).exists());
}

// --- the pane stream -------------------------------------------------------------

struct PaneStream : StandIn {
    void SetUp() override
    {
        StandIn::SetUp();
        standIn.seedOneWorkspace();
        ASSERT_TRUE(standIn.startServer());
    }
    std::unique_ptr<QuorlPaneStream> makeStream()
    {
        const QuorlClient c = client();
        return std::make_unique<QuorlPaneStream>("p1", link, 80, 24,
                                                 [c](int cols, int rows) { return c.paneStreamCommand("p1", cols, rows); });
    }
    QList<QJsonObject> received(const QString &type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &line : standIn.streamLog())
            if (line.value("message").toObject().value("type").toString() == type)
                out.append(line.value("message").toObject());
        return out;
    }
};

TEST_P(PaneStream, deliversTheShellsFirstFrameAndEchoesInput)
{
    auto stream = makeStream();
    QByteArray screen;
    QList<bool> frames;
    stream->onData = [&](const QByteArray &b) { screen += b; };
    stream->onFrame = [&](bool full) { frames.append(full); };
    stream->start();
    ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));
    EXPECT_TRUE(frames.first());
    EXPECT_TRUE(stream->isOpen());
    // The first frame is whatever the pane holds at attach; the shell may not have drawn its prompt yet.
    ASSERT_TRUE(waitUntil([&] { return screen.contains("$ "); })) << screen.constData();

    stream->send("echo hi\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("hi\r\n"); })) << screen.constData();
    EXPECT_EQ(received("terminal.input").size(), 1);

    stream->close();
    ASSERT_TRUE(waitUntil([&] { return received("terminal.release").size() == 1; }));
    EXPECT_EQ(stream->lastError(), std::nullopt);
}

// A terminal reads a pane's frames on a thread of its own, as they arrive:
// the stream decodes nothing on the main thread, and what else the output
// says (the first full frame, the end with its reason) still reaches it
// there.
TEST_P(PaneStream, aTerminalReadsTheFramesOnItsOwnThreadAndTheStreamHearsTheRestAfterThem)
{
    auto stream = makeStream();
    struct OffThread {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<QByteArray, std::shared_ptr<QuorlPaneStream::FrameReader>>> chunks;
        bool stop = false;
        QByteArray screen;
        bool readOnMainThread = false;
    } off;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::thread reader([&] {
        std::unique_lock lock(off.mutex);
        for (;;) {
            off.wake.wait(lock, [&] { return off.stop || !off.chunks.empty(); });
            if (off.stop)
                return;
            auto [chunk, frames] = std::move(off.chunks.front());
            off.chunks.pop_front();
            lock.unlock();
            frames->read(chunk, [&](QByteArrayView bytes) {
                std::lock_guard guard(off.mutex);
                off.screen += bytes;
                off.readOnMainThread |= std::this_thread::get_id() == mainThread;
            });
            lock.lock();
        }
    });
    auto screen = [&] {
        std::lock_guard guard(off.mutex);
        return off.screen;
    };
    int decodedHere = 0;
    stream->onData = [&](const QByteArray &) { ++decodedHere; };
    stream->onFrames = [&](QByteArray chunk, std::shared_ptr<QuorlPaneStream::FrameReader> frames) {
        std::lock_guard guard(off.mutex);
        off.chunks.emplace_back(std::move(chunk), std::move(frames));
        off.wake.notify_one();
    };
    stream->start();
    ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));
    stream->send("echo hi\r");
    ASSERT_TRUE(waitUntil([&] { return screen().contains("hi\r\n"); })) << screen().constData();

    // Another client takes the pane: the end, read there, reaches the stream.
    auto other = makeStream();
    other->onData = [](const QByteArray &) {};
    other->start();
    ASSERT_TRUE(waitUntil([&] { return !stream->isOpen(); }));
    EXPECT_TRUE(stream->wasTakenOver()) << stream->lastError().value_or("none").toStdString();
    other->close();
    {
        std::lock_guard guard(off.mutex);
        off.stop = true;
        off.wake.notify_one();
    }
    reader.join();
    EXPECT_FALSE(off.readOnMainThread);
    EXPECT_EQ(decodedHere, 0);
}

TEST_P(PaneStream, aBurstOfResizesSendsOneResize)
{
    auto stream = makeStream();
    stream->setResizeDebounce(std::chrono::milliseconds(50));
    QByteArray screen;
    stream->onData = [&](const QByteArray &b) { screen += b; };
    stream->start();
    ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));
    stream->updateSize(100, 30);
    stream->updateSize(120, 30);
    stream->updateSize(120, 40);
    ASSERT_TRUE(waitUntil([&] { return stream->rows() == 40; }));
    stream->send("stty size\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("40 120"); })) << screen.constData();
    const auto resizes = received("terminal.resize");
    ASSERT_EQ(resizes.size(), 1);
    EXPECT_EQ(resizes.first().value("cols").toInt(), 120);
}

TEST_P(PaneStream, aSecondStreamTakesThePaneOver)
{
    auto first = makeStream();
    auto second = makeStream();
    std::optional<QString> reason;
    bool firstClosed = false;
    QByteArray firstScreen;
    first->onData = [&](const QByteArray &b) { firstScreen += b; };
    first->onClosed = [&](const std::optional<QString> &r) {
        reason = r;
        firstClosed = true;
    };
    first->start();
    ASSERT_TRUE(waitUntil([&] { return first->sawFullFrame(); }));
    // Values the shell computes: neither printed value is in any typed line,
    // so the second one shows only if the shell lived through the takeover.
    first->send("MARK=$((6*7)); echo \"<$((MARK+1))>\"\r");
    ASSERT_TRUE(waitUntil([&] { return firstScreen.contains("<43>"); })) << firstScreen.constData();
    QByteArray screen;
    second->onData = [&](const QByteArray &b) { screen += b; };
    second->start();
    ASSERT_TRUE(waitUntil([&] { return firstClosed; }));
    EXPECT_TRUE(first->wasTakenOver()) << first->lastError().value_or("").toStdString();
    EXPECT_FALSE(first->isOpen());
    ASSERT_TRUE(waitUntil([&] { return second->sawFullFrame(); }));
    second->send("echo \"[$MARK]\"\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("[42]\r\n"); })) << screen.constData();
    second->close();
}

TEST_P(PaneStream, anUnknownPaneEndsTheStreamWithQuorlsWords)
{
    const QuorlClient c = client();
    QuorlPaneStream stream("p404", link, 80, 24, [c](int cols, int rows) { return c.paneStreamCommand("p404", cols, rows); });
    bool closed = false;
    stream.onClosed = [&](const std::optional<QString> &) { closed = true; };
    stream.start();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(stream.lastError().value_or("").contains("p404")) << stream.lastError().value_or("").toStdString();
}

// The stand-in's server itself, spoken to over its socket as a pane stream's
// command does: a client that stops reading holds back its own pane's
// program, never another pane's output.
struct ServerClient {
    int fd = -1;
    QByteArray lines; // received, not yet split
    QByteArray screen; // the frames' bytes so far

    explicit ServerClient(const QString &socketPath)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        std::memcpy(addr.sun_path, path.constData(), std::min<size_t>(path.size(), sizeof addr.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~ServerClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool sendLine(const QJsonObject &message) const
    {
        const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
        return ::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size();
    }
    bool type(const QByteArray &keys) const
    {
        return sendLine({{"type", "terminal.input"}, {"bytes", QString::fromLatin1(keys.toBase64())}});
    }
    // Reads what has arrived within `waitMs`, and adds its frames to `screen`.
    void readFor(int waitMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        lines.append(buf, n);
        for (qsizetype end; (end = lines.indexOf('\n')) >= 0; lines.remove(0, end + 1)) {
            const QJsonObject msg = QJsonDocument::fromJson(lines.left(end)).object();
            if (msg.value("type").toString() == "terminal.frame")
                screen += QByteArray::fromBase64(msg.value("bytes").toString().toLatin1());
        }
    }
};

TEST(StandInServer, AClientThatStopsReadingHoldsBackOnlyItsOwnPane)
{
    QuorlStandIn standIn;
    ASSERT_TRUE(standIn.isValid());
    standIn.seedOneWorkspace();
    ASSERT_TRUE(standIn.startServer());
    const QString socketPath = QDir(standIn.stateDir()).filePath(QStringLiteral("server-default.sock"));

    // Another pane's client, its shell ready.
    ServerClient other(socketPath);
    ASSERT_GE(other.fd, 0);
    ASSERT_TRUE(other.sendLine({{"op", "attach"}, {"pane", "p2"}, {"cols", 80}, {"rows", 24}}));
    QElapsedTimer clock;
    clock.start();
    while (!other.screen.contains("$ ") && clock.elapsed() < 30000)
        other.readFor(50);
    ASSERT_TRUE(other.screen.contains("$ ")) << "no prompt from the other pane: " << other.screen.constData();

    // A pane floods a client that reads nothing.
    ServerClient flooded(socketPath);
    ASSERT_GE(flooded.fd, 0);
    ASSERT_TRUE(flooded.sendLine({{"op", "attach"}, {"pane", "p1"}, {"cols", 80}, {"rows", 24}}));
    ASSERT_TRUE(flooded.type("yes\r"));
    waitUntil([] { return false; }, std::chrono::milliseconds(500));

    // The other pane still echoes at once (a server stuck on the flooded
    // client would answer only once it gave up on it, 5 s after it stopped
    // taking output).
    ASSERT_TRUE(other.type("echo \"<$((6*7))>\"\r"));
    clock.restart();
    while (!other.screen.contains("<42>") && clock.elapsed() < 4000)
        other.readFor(50);
    EXPECT_TRUE(other.screen.contains("<42>")) << "no echo from the other pane within 4 s: " << other.screen.constData();

    // The flooded client, still attached, gets its pane's output once it
    // reads: more than the server and the socket hold, so the pane went on.
    constexpr qsizetype kMoreThanHeld = 3 << 20;
    clock.restart();
    while (flooded.screen.size() < kMoreThanHeld && clock.elapsed() < 10000)
        flooded.readFor(50);
    EXPECT_GE(flooded.screen.size(), kMoreThanHeld);
    EXPECT_TRUE(flooded.screen.endsWith("y\r\n") || flooded.screen.endsWith("y")) << flooded.screen.right(40).constData();
}

auto viaName = [](const auto &info) { return info.param == Via::hostLink ? "hostLink" : "processLink"; };
INSTANTIATE_TEST_SUITE_P(Links, StandIn, ::testing::Values(Via::processLink, Via::hostLink), viaName);
INSTANTIATE_TEST_SUITE_P(Links, GitRepo, ::testing::Values(Via::processLink, Via::hostLink), viaName);
INSTANTIATE_TEST_SUITE_P(Links, PaneStream, ::testing::Values(Via::processLink, Via::hostLink), viaName);

} // namespace

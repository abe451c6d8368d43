// The client against the quorl stand-in on the test host's OpenSSH server,
// through the application's own SSH host link, and through the OpenSSH client
// (which hands the command line to the account's shell as an exec channel does).
#include "fixtures/quorl/QuorlStandIn.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/QuorlClient.h"
#include "quorl/QuorlPaneStream.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

enum class Via { hostLink, openSshClient };

struct OverSsh : ::testing::TestWithParam<Via> {
    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> standIn;
    std::shared_ptr<QuorlLink> link;

    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        ASSERT_TRUE(installed) << installed.error().message.toStdString();
        standIn = std::move(*installed);
        standIn->seedOneWorkspace();
        if (GetParam() == Via::openSshClient) {
            link = std::make_shared<ProcessQuorlLink>(QProcessEnvironment::systemEnvironment(), QDir::tempPath(),
                                                    host->sshCommand(), QuorlLink::Kind::ssh);
            return;
        }
        auto client = kestrow::test::connectByPassword(*host, dir.filePath("keys.json"));
        ASSERT_TRUE(client) << client.error().message.toStdString();
        link = std::make_shared<HostQuorlLink>(HostLink(*client));
    }
    void TearDown() override
    {
#if defined(__SANITIZE_ADDRESS__)
        // Closed commands get time to end; the leak checker then sees only
        // what would stay behind for good.
        waitUntil([] { return false; }, std::chrono::milliseconds(2300));
#endif
        standIn.reset(); // its servers end before the host goes
        host.reset();
    }
};

TEST_P(OverSsh, detectsAttachesAndPassesWordsUnchanged)
{
    const QuorlClient client(link);
    QuorlDetection d = runTask(client.detect());
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.version, "0.9.1");
    EXPECT_EQ(d.path, standIn->binPath());

    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    for (const QString &label : {QString("it's $(id) `id`; echo x"), QString("two\nlines"), QString("--force")}) {
        ASSERT_TRUE(runTask(client.run({"tab", "rename", "t1", label})).has_value());
        EXPECT_EQ(standIn->argvLog().last(), (QStringList{"tab", "rename", "t1", label}));
    }
    auto tabs = runTask(client.listTabs("w1"));
    ASSERT_TRUE(tabs.has_value());
    EXPECT_EQ(tabs->first().label, "--force");
}

TEST_P(OverSsh, aPaneStreamEchoesTheShellAndReleasesOnClose)
{
    const QuorlClient client(link);
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    QuorlPaneStream stream("p1", link, 80, 24, [client](int c, int r) { return client.paneStreamCommand("p1", c, r); });
    QByteArray screen;
    stream.onData = [&](const QByteArray &b) { screen += b; };
    stream.start();
    ASSERT_TRUE(waitUntil([&] { return stream.sawFullFrame(); }));
    stream.send("echo hi\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("hi\r\n"); })) << screen.constData();
    stream.close();
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject &line : standIn->streamLog())
            if (line.value("message").toObject().value("type").toString() == "terminal.release")
                return true;
        return false;
    }));
}

// The client starts the server in the background (`nohup … &`, which
// ignores SIGINT and SIGHUP); a pane's programs still stop at Ctrl+C.
TEST_P(OverSsh, ctrlCInterruptsWhatRunsInAPane)
{
    const QuorlClient client(link);
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    QuorlPaneStream stream("p1", link, 80, 24, [client](int c, int r) { return client.paneStreamCommand("p1", c, r); });
    QByteArray screen;
    stream.onData = [&](const QByteArray &b) { screen += b; };
    stream.start();
    ASSERT_TRUE(waitUntil([&] { return screen.contains("$ "); })) << screen.constData();
    // The program says when it runs; what the shell prints after Ctrl+C
    // shows only once the program has ended.
    stream.send("sh -c 'echo \"<$((6*7))>\"; exec sleep 600'\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("<42>"); })) << screen.constData();
    stream.send("\x03");
    stream.send("echo \"[$((40+3))]\"\r");
    EXPECT_TRUE(waitUntil([&] { return screen.contains("[43]\r\n"); }, std::chrono::seconds(30))) << screen.constData();
    stream.close();
}

// A terminal that falls behind a flood holds its stream back, so the output
// waits at the host; what the user types still gets through at once, or
// Ctrl+C would wait for the whole backlog to drain first.
TEST_P(OverSsh, ctrlCReachesAFloodingPaneWhileItsOutputIsHeldBack)
{
    const QuorlClient client(link);
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    QuorlPaneStream stream("p1", link, 80, 24, [client](int c, int r) { return client.paneStreamCommand("p1", c, r); });
    QByteArray tail;
    stream.onData = [&](const QByteArray &b) { tail = (tail + b).right(64); };
    stream.start();
    ASSERT_TRUE(waitUntil([&] { return tail.contains("$ "); })) << tail.constData();
    stream.send("yes\r");
    ASSERT_TRUE(waitUntil([&] { return tail.contains("y\r\ny\r\ny\r\n"); })) << tail.constData();
    stream.holdOutput(true);
    // Everything on the way to us fills up meanwhile.
    waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    stream.send("\x03");
    const QByteArray interrupt = QByteArray("\x03").toBase64();
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const QJsonObject &line : standIn->streamLog()) {
                const QJsonObject message = line.value("message").toObject();
                if (message.value("type").toString() == "terminal.input"
                    && message.value("bytes").toString().toLatin1() == interrupt)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(10)));
    stream.holdOutput(false);
    stream.close();
}

TEST_P(OverSsh, closingAPaneStreamDeliversItsReleaseEveryTime)
{
    // The release line is the last write before close; the command's input
    // must end after it rather than the channel being cut under it.
    const QuorlClient client(link);
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    auto releases = [&] {
        int n = 0;
        for (const QJsonObject &line : standIn->streamLog())
            n += line.value("message").toObject().value("type").toString() == "terminal.release";
        return n;
    };
    // The OpenSSH client's link is only the comparison here: a few rounds.
    const int rounds = GetParam() == Via::hostLink ? 20 : 3;
    for (int i = 1; i <= rounds; ++i) {
        QuorlPaneStream stream("p1", link, 80, 24, [client](int c, int r) { return client.paneStreamCommand("p1", c, r); });
        QByteArray screen;
        stream.onData = [&](const QByteArray &b) { screen += b; };
        stream.start();
        ASSERT_TRUE(waitUntil([&] { return stream.sawFullFrame(); })) << "round " << i;
        // Output keeps flowing while the stream closes, as it does in use: a
        // command whose output is cut before it has read its input loses it.
        if (i == 1)
            stream.send("while :; do echo tick; sleep 0.002; done\r");
        screen.clear();
        ASSERT_TRUE(waitUntil([&] { return screen.contains("tick"); })) << "round " << i;
        stream.close();
        ASSERT_TRUE(waitUntil([&] { return releases() == i; })) << "round " << i << ": " << releases() << " releases";
    }
}

TEST_P(OverSsh, aServerOfAnotherProtocolGivesTheMismatchFacts)
{
    const QuorlClient client(link);
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    standIn->setKnob("server_protocol", 4);
    auto outcome = runTask(client.loadWorkspaces(std::chrono::seconds(8)));
    ASSERT_EQ(outcome.kind, QuorlClient::AttachOutcome::Kind::protocolMismatch);
    EXPECT_EQ(outcome.mismatch->clientProtocol, 3);
    EXPECT_EQ(outcome.mismatch->serverProtocol, 4);
    EXPECT_FALSE(outcome.mismatch->serverIsOlder);
    EXPECT_EQ(outcome.mismatch->clientPath, standIn->binPath());
}

TEST_P(OverSsh, aSecondStreamTakesThePaneOver)
{
    const QuorlClient client(link);
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    auto make = [&] {
        return std::make_unique<QuorlPaneStream>(
            "p1", link, 80, 24, [client](int c, int r) { return client.paneStreamCommand("p1", c, r); });
    };
    auto first = make();
    auto second = make();
    bool firstClosed = false;
    QByteArray firstScreen;
    first->onData = [&](const QByteArray &b) { firstScreen += b; };
    first->onClosed = [&](const std::optional<QString> &) { firstClosed = true; };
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
    EXPECT_TRUE(first->wasTakenOver());
    ASSERT_TRUE(waitUntil([&] { return second->sawFullFrame(); }));
    second->send("echo \"[$MARK]\"\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("[42]\r\n"); })) << screen.constData();
    second->close();
}

// An account whose login shell is fish: sshd hands every command to fish
// first, which reads quoting unlike sh. Every word and script still reaches
// sh and quorl unchanged.
struct FishLogin : ::testing::Test {
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> standIn;
    std::shared_ptr<QuorlLink> link;

    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        auto user = host->fishUser();
        ASSERT_TRUE(user) << user.error().message.toStdString();
        auto installed = QuorlStandIn::installBeside(host->binDir(), *user);
        ASSERT_TRUE(installed) << installed.error().message.toStdString();
        standIn = std::move(*installed);
        standIn->seedOneWorkspace();
        QFile key(host->privateKeyPath());
        ASSERT_TRUE(key.open(QIODevice::ReadOnly));
        ssh::SshConnectOptions o;
        o.host = host->host();
        o.port = host->port();
        o.username = *user;
        o.auth = ssh::PrivateKeyAuth{key.readAll(), {}, {}};
        o.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        auto client = runTask(ssh::SshClient::connect(o));
        ASSERT_TRUE(client) << client.error().description().toStdString();
        link = std::make_shared<HostQuorlLink>(HostLink(*client));
    }
    void TearDown() override
    {
        standIn.reset();
        host.reset();
    }
    QTemporaryDir dir;
};

TEST_F(FishLogin, quorlCommandsScriptsAndPaneStreamsReachShUnchanged)
{
    // Words fish would read otherwise inside single quotes (\' and \\, a
    // trailing backslash), and what any shell would expand if it saw it.
    const QStringList words{"back\\", "\\'", "a\\\\b", "it's", "\"q\"", "$(touch pwned)", "`touch pwned`",
                            "two\nlines", "$HOME", "'\"'\"'", "; echo x"};
    const QuorlClient client(link);
    QuorlDetection d = runTask(client.detect());
    EXPECT_TRUE(d.installed);
    EXPECT_EQ(d.version, "0.9.1");
    EXPECT_EQ(d.path, standIn->binPath());
    ASSERT_EQ(runTask(client.loadWorkspaces(std::chrono::seconds(8))).kind, QuorlClient::AttachOutcome::Kind::ready);
    for (const QString &label : words) {
        auto renamed = runTask(client.run({"tab", "rename", "t1", label}));
        ASSERT_TRUE(renamed.has_value()) << renamed.error().description().toStdString();
        EXPECT_EQ(standIn->argvLog().last(), (QStringList{"tab", "rename", "t1", label}));
    }
    // A host script with quoted words in it: the head-branch script, for a
    // checkout of the account's whose path ends in a backslash.
    const QString repo = host->directory() + "/it's $(x) \\";
    ASSERT_TRUE(QDir().mkpath(repo));
    QProcess git;
    git.start("git", {"init", "-q", "-b", "trunk", repo});
    ASSERT_TRUE(git.waitForFinished() && git.exitCode() == 0);
    git.start("chown", {"-R", *host->fishUser(), repo});
    ASSERT_TRUE(git.waitForFinished() && git.exitCode() == 0);
    auto branches = runTask(client.headBranches({repo, "/nonexistent"}));
    ASSERT_TRUE(branches.has_value()) << branches.error().description().toStdString();
    EXPECT_EQ(*branches, (QHash<QString, QString>{{repo, "trunk"}}));

    // The pane stream's command, with its input still the channel's.
    QuorlPaneStream stream("p1", link, 80, 24, [client](int c, int r) { return client.paneStreamCommand("p1", c, r); });
    QByteArray screen;
    stream.onData = [&](const QByteArray &b) { screen += b; };
    stream.start();
    ASSERT_TRUE(waitUntil([&] { return stream.sawFullFrame(); })) << stream.lastError().value_or("").toStdString();
    stream.send("echo \"[$((6*7))]\"\r");
    ASSERT_TRUE(waitUntil([&] { return screen.contains("[42]\r\n"); })) << screen.constData();
    EXPECT_EQ(standIn->argvLog().last(),
              (QStringList{"terminal", "session", "control", "p1", "--takeover", "--cols", "80", "--rows", "24"}));
    stream.close();
    EXPECT_FALSE(QFile::exists(host->fishUserHome() + "/pwned"));
}

INSTANTIATE_TEST_SUITE_P(Links, OverSsh, ::testing::Values(Via::hostLink, Via::openSshClient),
                         [](const auto &info) { return info.param == Via::hostLink ? "hostLink" : "openSshClient"; });

} // namespace

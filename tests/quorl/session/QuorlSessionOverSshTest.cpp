// QuorlSession over the test host's OpenSSH server, through the SSH host
// link's adapter for quorl: every command on an exec channel. The pane
// streams' own traffic over SSH belongs to the quorl client's tests.
#include "QuorlSessionTestSupport.h"

#include "ssh/HostQuorlLink.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = QuorlSession::Phase::Kind;

namespace {

struct OverSsh : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> standIn;
    std::shared_ptr<HostQuorlLink> link;
    std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
    std::shared_ptr<PartsLog> parts = std::make_shared<PartsLog>();

    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        ASSERT_TRUE(installed) << installed.error().message.toStdString();
        standIn = std::move(*installed);
        seedTwoWorkspaces(*standIn);

        auto client = kestrow::test::connectByPassword(*host, dir.filePath("keys.json"));
        ASSERT_TRUE(client) << client.error().message.toStdString();
        link = std::make_shared<HostQuorlLink>(HostLink(*client));
    }
    void TearDown() override
    {
        drainFor(std::chrono::milliseconds(300));
        standIn.reset();
        host.reset();
    }
};

TEST_F(OverSsh, aSessionAttachesPollsAndRunsCommandsOverSsh)
{
    // The attach deadline is not under test here: it lies far beyond the
    // seconds a server start over SSH takes on a loaded machine.
    QuorlSession::Timings timings;
    timings.attachDeadline = std::chrono::seconds(60);
    QuorlSession session(QuorlClient(link), "kestrowtest@127.0.0.1", QString("kestrowtest@127.0.0.1:22"),
                         std::nullopt, std::nullopt, recordingServices(parts), clock, timings);
    EXPECT_EQ(parts->events, QStringList{"file service with sftp"});
    session.start(); // starts the server on the host
    ASSERT_TRUE(waitUntil([&] { return session.phase().kind != Kind::loading; }, std::chrono::seconds(90)));
    ASSERT_EQ(session.phase().kind, Kind::ready) << session.phase().errorText.toStdString();
    EXPECT_EQ(session.selectedTabId(), "t1");
    ASSERT_TRUE(session.stream("p1"));
    ASSERT_TRUE(session.layout());
    for (const QuorlLayoutPane &p : session.layout()->panes) {
        if (p.paneId == "p1") {
            EXPECT_EQ(session.stream("p1")->cols(), std::max<qint64>(p.rect.width, 2));
        }
    }

    session.splitFocusedPane("right");
    ASSERT_TRUE(waitUntil([&] { return session.streamIds().size() == 3; }));
    EXPECT_TRUE(standIn->argvLog().contains(
        QStringList{"pane", "split", "p1", "--direction", "right", "--no-focus", "--ratio", "0.500"}));

    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }));
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitUntil([&] { return session.pollCycles() == 1; }));

    session.close();
    EXPECT_TRUE(session.streamIds().isEmpty());
}

} // namespace

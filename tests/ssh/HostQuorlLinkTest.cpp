// The quorl client's link over the host link: commands and a duplex run, over
// SSH (the real test host) and on this computer.
#include "quorl/QuorlClient.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::runTask;
using test::TestHost;
using test::waitUntil;

class HostQuorlLinkTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!GetParam()) {
            link = std::make_shared<HostQuorlLink>(HostLink(LocalHost::current()));
            return;
        }
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        auto client = kestrow::test::connectByPassword(*host, dir.filePath("keys.json"));
        ASSERT_TRUE(client) << client.error().message.toStdString();
        link = std::make_shared<HostQuorlLink>(HostLink(*client));
    }

    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    std::shared_ptr<HostQuorlLink> link;
};

TEST_P(HostQuorlLinkTest, DetectionFindsNoQuorlOnAPlainHost)
{
    EXPECT_EQ(link->kind(), GetParam() ? QuorlLink::Kind::ssh : QuorlLink::Kind::local);
    QuorlClient client(link, std::nullopt, QStringLiteral("/nonexistent/kestrow/bin"), false);
    // The test machine has no quorl on the PATH the detection uses.
    const QuorlDetection d = runTask(client.detect());
    EXPECT_FALSE(d.serverRunning);
    auto exec = runTask(link->exec("printf x; exit 5", kNoOutputCap));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->exitCode, 5);
    EXPECT_EQ(exec->stdoutBytes, "x");
}

TEST_P(HostQuorlLinkTest, ADuplexRunEchoesAndEndsQuietlyWhenClosed)
{
    std::unique_ptr<QuorlDuplexRun> run(link->duplex("cat"));
    QByteArray got;
    bool started = false;
    std::optional<std::optional<QString>> ended;
    QObject::connect(run.get(), &QuorlDuplexRun::started, [&] { started = true; });
    QObject::connect(run.get(), &QuorlDuplexRun::output, [&](const QByteArray &b) { got += b; });
    QObject::connect(run.get(), &QuorlDuplexRun::ended, [&](const std::optional<QString> &e) { ended = e; });
    run->write("before start\n"); // queued until the command runs
    ASSERT_TRUE(waitUntil([&] { return started; }));
    run->write("after\n");
    ASSERT_TRUE(waitUntil([&] { return got == "before start\nafter\n"; })) << got.toStdString();
    // A write still on its way when the run closes: the reader ends at once
    // all the same, with no error.
    run->write("last\n");
    run->close();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(*ended);
}

TEST_P(HostQuorlLinkTest, AHeldDuplexRunTakesNoOutputUntilLetGo)
{
    // A pane's terminal that is behind holds its run: the output waits in the
    // channel (and the SSH window), not in an unbounded queue of ours.
    if (!GetParam())
        GTEST_SKIP() << "a local run reads its pipe as it comes";
    std::unique_ptr<QuorlDuplexRun> run(link->duplex("cat"));
    QByteArray got;
    bool started = false;
    QObject::connect(run.get(), &QuorlDuplexRun::started, [&] { started = true; });
    QObject::connect(run.get(), &QuorlDuplexRun::output, [&](const QByteArray &b) { got += b; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    run->write("first\n");
    ASSERT_TRUE(waitUntil([&] { return got == "first\n"; })) << got.toStdString();
    run->setOutputHeld(true);
    // The read already waiting for the channel still completes.
    run->write("second\n");
    ASSERT_TRUE(waitUntil([&] { return got == "first\nsecond\n"; })) << got.toStdString();
    run->write("third\n");
    // Load only makes this wait pass more easily; it never makes it fail.
    EXPECT_FALSE(waitUntil([&] { return got.contains("third"); }, std::chrono::milliseconds(500)))
        << got.toStdString();
    run->setOutputHeld(false);
    ASSERT_TRUE(waitUntil([&] { return got == "first\nsecond\nthird\n"; })) << got.toStdString();
    run->close();
}

INSTANTIATE_TEST_SUITE_P(OverSshAndLocally, HostQuorlLinkTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "OverSsh" : "Locally"; });

} // namespace
} // namespace kestrow

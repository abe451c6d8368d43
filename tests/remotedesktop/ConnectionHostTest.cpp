// The connection over a real SSH direct-tcpip channel of the test host's sshd,
// to a scripted peer listening on the host's loopback address.
#include "remotedesktop/Connection.h"
#include "support/TestHostLogin.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::RustDesk;

namespace {

// Starts the peer script in a mode and returns the port it listens on.
std::optional<quint16> startPeer(QProcess &peer, const QString &mode)
{
    peer.start(QStringLiteral("python3"), {QStringLiteral(KESTROW_RUSTDESK_PEER), mode});
    if (!test::waitUntil([&] { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }))
        return std::nullopt;
    bool ok = false;
    int port = peer.readLine().trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return quint16(port);
}

class RustDeskOverSsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        auto c = test::connectByPassword(*host, dir.filePath(QStringLiteral("known_hosts.json")));
        ASSERT_TRUE(c) << c.error().message.toStdString();
        client = *c;
    }
    void TearDown() override
    {
        if (peer.state() != QProcess::NotRunning) {
            peer.kill();
            peer.waitForFinished();
        }
        if (client)
            client->close();
    }

    std::shared_ptr<ssh::SSHByteStream> open(quint16 port)
    {
        auto s = test::runTask(ssh::SSHByteStream::open(client, "127.0.0.1", port, "127.0.0.1", 0,
                                                        std::chrono::seconds(30)));
        EXPECT_TRUE(s) << (s ? "" : s.error().message.toStdString());
        return s ? *s : nullptr;
    }

    QTemporaryDir dir;
    std::unique_ptr<test::TestHost> host;
    std::shared_ptr<ssh::SshClient> client;
    QProcess peer;
};

} // namespace

TEST_F(RustDeskOverSsh, TenThousandMessagesComeBackInOrder)
{
    auto port = startPeer(peer, QStringLiteral("echo"));
    ASSERT_TRUE(port);
    auto stream = open(*port);
    ASSERT_TRUE(stream);
    RustDeskConnection connection(*port, QStringLiteral("127.0.0.1"), stream);
    auto messages = connection.messages();

    constexpr int kCount = 10000;
    int received = 0;
    QString problem;
    auto readAll = [&]() -> QCoro::Task<void> {
        while (received < kCount) {
            auto m = co_await messages.next();
            if (!m || !m->has_value()) {
                problem = m ? QStringLiteral("ended early") : m.error().message;
                co_return;
            }
            const auto *d = (*m)->get<TestDelay>();
            if (!d || d->time != received || !d->fromClient) {
                problem = QStringLiteral("out of order at %1").arg(received);
                co_return;
            }
            ++received;
        }
    };
    auto reader = readAll();
    // In rounds, so that some sends meet a busy writer and some a parked one.
    for (int i = 0; i < kCount; ++i) {
        connection.send(TestDelay{i, true, 0, 0});
        if (i % 997 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(test::waitUntil([&] { return received == kCount || !problem.isEmpty(); }));
    EXPECT_EQ(problem.toStdString(), "");
    EXPECT_EQ(received, kCount);
    // Closing lets the writer close the channel, which ends the inbound stream.
    connection.close(false);
    EXPECT_TRUE(test::waitUntil([&] { return stream->inbound->isFinished(); }));
}

TEST_F(RustDeskOverSsh, AHeaderAnnouncingMoreThanTheLimitFailsOnceItsBytesAreIn)
{
    auto port = startPeer(peer, QStringLiteral("toolong"));
    ASSERT_TRUE(port);
    auto stream = open(*port);
    ASSERT_TRUE(stream);
    RustDeskConnection connection(*port, QStringLiteral("127.0.0.1"), stream);
    auto messages = connection.messages();
    // The peer sends the four header bytes and nothing more, keeping the
    // connection open: only the header can end this read.
    auto got = test::runTask(messages.next());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, RustDeskConnection::kFrameTooLong);
    connection.close(true);
    EXPECT_TRUE(test::waitUntil([&] { return stream->inbound->isFinished(); }));
}

TEST_F(RustDeskOverSsh, OpeningAStreamThatTheTargetNeverAnswersFailsAtTheTimeLimit)
{
    auto port = startPeer(peer, QStringLiteral("silent"));
    ASSERT_TRUE(port);
    // Fill the peer's backlog so that the SSH server's own connection attempt
    // gets no answer.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QStringLiteral("127.0.0.1"), *port);
    }
    test::waitUntil([&] { return fillers[0]->state() == QAbstractSocket::ConnectedState; });
    auto opened = test::runTask(ssh::SSHByteStream::open(client, "127.0.0.1", *port, "127.0.0.1", 0,
                                                         std::chrono::seconds(1)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message.toStdString(), "The SSH server did not open the forwarding channel in time.");
    // The abandoned opening still holds the client; closing it ends that too.
    client->close();
    EXPECT_TRUE(test::waitUntil([&] { return client.use_count() == 1; }));
}

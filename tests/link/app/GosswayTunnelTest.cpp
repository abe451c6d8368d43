// The tunnel handle object's stop and start over the library, and the local
// SSH port check.
#include "link/app/GosswayTunnel.h"
#include "link/app/PortCheck.h"

#include "support/AsyncTest.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>

using namespace kestrow;
using kestrow::test::runTask;

namespace {

TEST(GosswayTunnel, EveryTunnelIsStoppedInTheLibraryExactlyOnce)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto stopped = std::make_shared<std::atomic<qint64>>(0);
    const GosswayTunnel::StopCall record = [calls, stopped](qint64 h) {
        ++*calls;
        *stopped = h;
    };
    {
        GosswayTunnel twice(41, 5000, QStringLiteral("box.example"), 22, record);
        twice.stop();
        EXPECT_TRUE(twice.isStopped());
        twice.stop();
    } // and released after its stop
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(stopped->load(), 41);

    { GosswayTunnel dropped(42, 5001, QStringLiteral("box.example"), 22, record); }
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(stopped->load(), 42);
}

TEST(GosswayTunnel, AStartTheLibraryRefusesCarriesItsMessageAndAnUnknownHandleHasNoStatus)
{
    auto refused = GosswayTunnel::start(QStringLiteral("box.example"), QString(), 0, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GosswayError::Kind::bridge);
    EXPECT_FALSE(refused.error().message.isEmpty());
    EXPECT_FALSE(gosswayTunnelStatus(987654321));
}

// A one-shot local server that answers each connection with `greeting`
// (nothing at all when empty) and keeps it open.
class Greeter : public QObject {
public:
    explicit Greeter(QByteArray greeting) : m_greeting(std::move(greeting))
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                if (!m_greeting.isEmpty())
                    s->write(m_greeting);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QByteArray m_greeting;
    QTcpServer m_server;
};

TEST(PortCheck, OnlyAServerThatGreetsWithSSHCounts)
{
    Greeter ssh("SSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_TRUE(runTask(checkPort(ssh.port(), 2)));
    Greeter web("HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_FALSE(runTask(checkPort(web.port(), 2)));
    Greeter silent("");
    EXPECT_FALSE(runTask(checkPort(silent.port(), 1)));

    quint16 closedPort;
    {
        QTcpServer gone;
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
        closedPort = gone.serverPort();
    }
    EXPECT_FALSE(checkPortProbe(closedPort, 2));
}

TEST(PortCheck, ATimeOutUnderASecondStillEndsTheWait)
{
    Greeter silent("");
    // A zero socket time-out would wait for ever.
    EXPECT_FALSE(runTask(checkPort(silent.port(), 0.2)));
}

} // namespace

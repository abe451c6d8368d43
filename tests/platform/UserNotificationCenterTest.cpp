#include "notifyserver/RecordingNotificationServer.h"
#include "platform/UserNotificationCenter.h"
#include "secretservice/SecretServiceBus.h"
#include "support/AsyncTest.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::RecordingNotificationServer;
using kestrow::test::waitUntil;

namespace {

// A private bus, a recording server on it and a centre on a connection of its own.
class NotificationBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = test::SecretServiceBus::start({.secretService = false});
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        server = std::make_unique<RecordingNotificationServer>(bus->address());
        connectionName = QStringLiteral("centre-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    void TearDown() override
    {
        centre.reset();
        server.reset();
        if (!connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(connectionName);
        bus.reset();
    }
    void makeCentre()
    {
        centre = std::make_unique<FreedesktopNotificationCenter>(
            QDBusConnection::connectToBus(bus->address(), connectionName));
    }
    UserNotificationRequest request(const QString &id, const QString &body, QVariantMap info = {})
    {
        UserNotificationRequest request;
        request.identifier = id;
        request.title = QStringLiteral("T <b>");
        request.body = body;
        request.threadIdentifier = QStringLiteral("thread");
        request.userInfo = std::move(info);
        return request;
    }

    std::unique_ptr<test::SecretServiceBus> bus;
    std::unique_ptr<RecordingNotificationServer> server;
    std::unique_ptr<FreedesktopNotificationCenter> centre;
    QString connectionName;
};

TEST_F(NotificationBus, AuthorizedExactlyWhileAServerOwnsTheName)
{
    makeCentre();
    EXPECT_EQ(centre->authorization(), NotificationAuthorization::denied);
    ASSERT_TRUE(server->registerService());
    EXPECT_TRUE(waitUntil([&] { return centre->authorization() == NotificationAuthorization::authorized; }));
    server->unregisterService();
    EXPECT_TRUE(waitUntil([&] { return centre->authorization() == NotificationAuthorization::denied; }));

    // A centre made while the server runs starts authorized.
    ASSERT_TRUE(server->registerService());
    centre.reset();
    QDBusConnection::disconnectFromBus(connectionName);
    makeCentre();
    EXPECT_EQ(centre->authorization(), NotificationAuthorization::authorized);
}

TEST_F(NotificationBus, PostsEscapedBodyAndReplacesPerIdentifier)
{
    ASSERT_TRUE(server->registerService());
    makeCentre();
    QSignalSpy posted(centre.get(), &FreedesktopNotificationCenter::posted);
    centre->add(request(QStringLiteral("host/pane1"), QStringLiteral("a <b>x</b> & y\n%2")));
    ASSERT_TRUE(waitUntil([&] { return posted.size() == 1; }));
    ASSERT_EQ(server->received().size(), 1);
    const auto first = server->received().at(0);
    EXPECT_EQ(first.summary, QStringLiteral("T <b>")); // the title is plain text on every server
    EXPECT_EQ(first.body, QStringLiteral("a &lt;b&gt;x&lt;/b&gt; &amp; y\n%2"));
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_TRUE(first.actions.contains(QStringLiteral("default")));

    // Two quick posts for one pane: the second waits for the first's id.
    const int before = server->received().size();
    centre->add(request(QStringLiteral("host/pane1"), QStringLiteral("again")));
    centre->add(request(QStringLiteral("host/pane1"), QStringLiteral("again and again")));
    centre->add(request(QStringLiteral("host/pane2"), QStringLiteral("other")));
    ASSERT_TRUE(waitUntil([&] { return server->received().size() == before + 3; }));
    EXPECT_EQ(server->received().at(before).replacesId, first.id);
    EXPECT_EQ(server->received().at(before + 1).replacesId, 0u); // pane2, not held back
    EXPECT_EQ(server->received().at(before + 2).replacesId, first.id);
    EXPECT_EQ(server->received().at(before + 2).body, QStringLiteral("again and again"));
}
TEST_F(NotificationBus, DefaultActionHandsBackTheUserInfoOfThatNotificationOnly)
{
    ASSERT_TRUE(server->registerService());
    makeCentre();
    QList<QVariantMap> clicked;
    QObject::connect(centre.get(), &UserNotificationCenter::defaultActionInvoked,
                     [&](const QVariantMap &info) { clicked.append(info); });
    const QVariantMap info{{QStringLiteral("kestrow"), QVariantMap{{QStringLiteral("paneId"), QStringLiteral("p1")}}}};
    QSignalSpy posted(centre.get(), &FreedesktopNotificationCenter::posted);
    centre->add(request(QStringLiteral("host/pane1"), QStringLiteral("b"), info));
    ASSERT_TRUE(waitUntil([&] { return posted.size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return server->received().size() == 1; }));
    const uint id = server->received().at(0).id;

    server->invokeAction(id, QStringLiteral("other"));
    server->invokeAction(id + 100); // another program's notification
    server->invokeAction(id);
    ASSERT_TRUE(waitUntil([&] { return !clicked.isEmpty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked.at(0), info);
}

UserNotificationRequest titled(const char *id, const char *title, QVariantMap info = {})
{
    UserNotificationRequest request;
    request.identifier = QString::fromLatin1(id);
    request.title = QString::fromLatin1(title);
    request.userInfo = std::move(info);
    return request;
}

TEST(InMemoryNotificationCenter, ReplacesShownPerIdentifierAndClicksByIdentifier)
{
    InMemoryUserNotificationCenter centre;
    QList<QVariantMap> clicked;
    QObject::connect(&centre, &UserNotificationCenter::defaultActionInvoked,
                     [&](const QVariantMap &info) { clicked.append(info); });
    centre.add(titled("a", "1", {{"n", 1}}));
    centre.add(titled("b", "2"));
    centre.add(titled("a", "3", {{"n", 3}}));
    EXPECT_EQ(centre.added().size(), 3);
    ASSERT_EQ(centre.shown().size(), 2);
    EXPECT_EQ(centre.shown().at(0).title, QStringLiteral("3"));
    EXPECT_TRUE(centre.invokeDefault(QStringLiteral("a")));
    EXPECT_FALSE(centre.invokeDefault(QStringLiteral("zz")));
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked.at(0).value("n").toInt(), 3);
}

} // namespace

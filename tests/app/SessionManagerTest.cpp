#include "AppTestSupport.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "connections/KeychainStore.h"
#include "link/app/GosswayLog.h"
#include "platform/Keychain.h"

#include <QJsonArray>
#include <QPointer>
#include <QJsonObject>

using namespace kestrow;
using namespace kestrow::test;

namespace {

class Sessions : public SavedConnectionsFixture {
protected:
    void SetUp() override
    {
        SavedConnectionsFixture::SetUp();
        store = std::make_unique<SavedConnectionsManager>(defaults);
        ASSERT_TRUE(waitUntil([&] { return store->isLoaded(); }));
        manager = std::make_unique<SessionManager>(store.get(), SessionRecordStore(defaults), false);
        manager->makeSSHSession = [] { return refusingSession(); };
    }
    void TearDown() override
    {
        manager.reset();
        store.reset();
        SavedConnectionsFixture::TearDown();
    }

    SessionTab *open(const SavedConnection &c) { return manager->open(*store->resolveById(c.id), c); }

    std::unique_ptr<SavedConnectionsManager> store;
    std::unique_ptr<SessionManager> manager;
};

} // namespace

TEST_F(Sessions, ClosingTheActiveTabActivatesTheLastTabLeft)
{
    SessionTab *ta = open(a);
    SessionTab *tb = open(b);
    SessionTab *tc = open(a);
    const QUuid A = ta->id(), B = tb->id(), C = tc->id();
    EXPECT_EQ(manager->sessions().size(), 3) << "the same connection opens twice";
    manager->activate(B);

    manager->close(B);
    EXPECT_EQ(manager->activeSessionId(), C);
    manager->close(A); // not active: the active tab stays
    EXPECT_EQ(manager->activeSessionId(), C);
    manager->close(QUuid::createUuid()); // unknown: nothing changes
    EXPECT_EQ(manager->sessions().size(), 1);
    manager->close(C);
    EXPECT_EQ(manager->activeSessionId(), std::nullopt);
    EXPECT_TRUE(manager->sessions().isEmpty());
}

TEST_F(Sessions, ReconnectResolvesTheSavedConnectionAgainAndConnectsOnlyWhenItResolves)
{
    auto attempts = std::make_shared<int>(0);
    manager->makeSSHSession = [attempts] { return refusingSession(attempts); };
    SavedConnection withPassword = a;
    withPassword.authType = SavedConnection::AuthType::Password;
    ASSERT_TRUE(runTask(store->update(withPassword, QStringLiteral("secret"))));
    SessionTab *tab = open(withPassword);
    ASSERT_TRUE(waitUntil([&] { return tab->link().kind == SessionLinkState::Kind::Disconnected && tab->link().text; }));
    EXPECT_EQ(*attempts, 1);

    ASSERT_TRUE(keychainBackend().remove(KeychainAccount::savedConnectionPassword(a.id))); // the password goes away
    manager->reconnect(tab->id());
    EXPECT_EQ(tab->resolveFailure(), QStringLiteral("Its password is no longer stored."));
    EXPECT_EQ(*attempts, 1) << "no attempt without the password";

    ASSERT_TRUE(runTask(store->update(withPassword, QStringLiteral("secret"))));
    manager->reconnect(tab->id());
    EXPECT_EQ(tab->resolveFailure(), std::nullopt);
    EXPECT_EQ(*attempts, 2);
}

TEST_F(Sessions, ATabWhoseSavedConnectionWasDeletedSaysSoAndConnectsNoMore)
{
    auto attempts = std::make_shared<int>(0);
    manager->makeSSHSession = [attempts] { return refusingSession(attempts); };
    SessionTab *tab = open(b);
    ASSERT_TRUE(waitUntil([&] { return tab->link().kind == SessionLinkState::Kind::Disconnected && tab->link().text; }));
    ASSERT_TRUE(runTask(store->remove(b.id)));
    manager->reconnect(tab->id());
    EXPECT_EQ(tab->resolveFailure(), QStringLiteral("Its saved connection was deleted."));
    EXPECT_EQ(*attempts, 1);
    manager->reconnect(QUuid::createUuid()); // an unknown tab: nothing happens
}

TEST_F(Sessions, RestoringWithPersistenceOffDropsStoredRecordsAndOpensNoTab)
{
    defaults->setValue(SessionRecordStore::kRecordsKey, QJsonArray{QJsonObject{}});
    defaults->setValue(SessionRecordStore::kLastActiveKey, QStringLiteral("x"));
    SessionManager fresh(store.get(), SessionRecordStore(defaults), false);
    ASSERT_TRUE(waitUntil([&] { return fresh.restored(); }));
    EXPECT_FALSE(defaults->contains(SessionRecordStore::kRecordsKey));
    EXPECT_FALSE(defaults->contains(SessionRecordStore::kLastActiveKey));
    EXPECT_TRUE(fresh.sessions().isEmpty());
}

TEST_F(Sessions, ANotificationForAnUnknownHostOrAnUnresolvableConnectionShowsTheList)
{
    open(a);
    manager->handleNotificationRoute(payloadFor(QStringLiteral("nobody")));
    EXPECT_EQ(manager->activeSessionId(), std::nullopt);

    SavedConnection withKey = b;
    withKey.authType = SavedConnection::AuthType::PrivateKey;
    withKey.keyId = QUuid::createUuid(); // a key that is not in the key store
    ASSERT_TRUE(runTask(store->update(withKey)));
    manager->handleNotificationRoute(payloadFor(QStringLiteral("relay-b")));
    EXPECT_EQ(manager->sessions().size(), 1);
    EXPECT_EQ(manager->activeSessionId(), std::nullopt);
}

TEST_F(Sessions, ANotificationForAConnectionWithoutATabOpensOne)
{
    manager->handleNotificationRoute(payloadFor(QStringLiteral("relay-b")));
    ASSERT_EQ(manager->sessions().size(), 1);
    EXPECT_EQ(manager->sessions().first()->savedConnectionId(), b.id);
    EXPECT_EQ(manager->activeSessionId(), manager->sessions().first()->id());
    EXPECT_TRUE(manager->isSessionScreenVisible());
}

TEST(SessionTabTitle, IsTheDisplayNameEvenWhenEmptyElseUserAtHost)
{
    SSHConnectionInfo info;
    info.username = QStringLiteral("me");
    info.host = QStringLiteral("box.test");
    EXPECT_EQ(SessionTab::titleFor(info), QStringLiteral("me@box.test"));
    info.displayName = QString();
    EXPECT_EQ(SessionTab::titleFor(info), QString());
    info.displayName = QStringLiteral("Box");
    EXPECT_EQ(SessionTab::titleFor(info), QStringLiteral("Box"));
}

TEST_F(Sessions, ActivationReconnectsOnlyTheActiveDisconnectedTab)
{
    auto attempts = std::make_shared<int>(0);
    manager->makeSSHSession = [attempts] { return refusingSession(attempts); };
    SessionTab *first = open(a);
    SessionTab *second = open(b);
    ASSERT_TRUE(waitUntil([&] { return first->link().text && second->link().text; }));
    ASSERT_EQ(*attempts, 2);

    manager->resumeSessions(); // the window became active: only the active tab tries again
    EXPECT_EQ(*attempts, 3);
    ASSERT_TRUE(waitUntil([&] { return second->link().kind == SessionLinkState::Kind::Disconnected; }));

    manager->activate(first->id()); // a disconnected tab connects when activated
    EXPECT_EQ(manager->activeSessionId(), first->id());
    EXPECT_EQ(*attempts, 4);
}

TEST_F(Sessions, ClosingATabDisconnectsItsSessionAndReleasesIt)
{
    QPointer<SessionTab> tab = open(a);
    QPointer<SSHSession> session = tab->sshSession();
    int changes = 0;
    QObject::connect(manager.get(), &SessionManager::sessionsChanged, [&] { ++changes; });
    manager->close(tab->id());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(manager->sessions().isEmpty());
    // Outside a running event loop, deferred deletions are delivered by hand.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return tab.isNull() && session.isNull();
    }));
}

TEST_F(Sessions, TheSessionsItMakesWriteTheirLinesToTheApplicationsConnectionLog)
{
    // A manager as the window makes it, with its own way of making sessions.
    SessionManager windowManager(store.get(), SessionRecordStore(defaults), false);
    std::unique_ptr<SSHSession> session(windowManager.makeSSHSession());
    GosswayLog::shared().clear();

    session->noteAgentForwardingReply(true);
    session->noteAgentForwardingReply(false);

    QStringList lines;
    for (const GosswayLog::Entry &entry : GosswayLog::shared().entries()) {
        EXPECT_EQ(entry.handle, 0) << entry.line.toStdString();
        lines << entry.line;
    }
    EXPECT_EQ(lines, (QStringList{"agent forwarding requested: accepted",
                                  "agent forwarding requested: refused by server"}));
}

// Session records written and restored by a window's tabs, a tab following
// its quorl session, and notifications that reach a quorl session.
#include "AppTestSupport.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/session/QuorlSessionTestSupport.h"
#include "quorl/session/SessionRecordStore.h"

#include <QSignalSpy>

using namespace kestrow;
using namespace kestrow::test;
using PhaseKind = QuorlSession::Phase::Kind;

namespace {

// A This Mac session that connects at once (the host has no quorl).
SSHSession *localSession(std::shared_ptr<int> attempts = nullptr)
{
    SSHSession::Services services;
    services.detectQuorl = [attempts](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
        if (attempts)
            ++*attempts;
        co_return QuorlDetection{};
    };
    return new SSHSession(services);
}

class Records : public SavedConnectionsFixture {
protected:
    void SetUp() override
    {
        SavedConnectionsFixture::SetUp();
        store = std::make_unique<SavedConnectionsManager>(defaults);
        ASSERT_TRUE(waitUntil([&] { return store->isLoaded(); }));
    }
    void TearDown() override
    {
        managers.clear();
        quorl.reset();
        store.reset();
        SavedConnectionsFixture::TearDown();
    }

    SessionManager &makeManager(bool persists, std::shared_ptr<int> attempts = nullptr)
    {
        managers.push_back(std::make_unique<SessionManager>(store.get(), SessionRecordStore(defaults), persists));
        managers.back()->makeSSHSession = [attempts] { return localSession(attempts); };
        return *managers.back();
    }
    SSHConnectionInfo localInfo(const SavedConnection &c)
    {
        SSHConnectionInfo info = *store->resolveById(c.id);
        info.transport = SSHConnectionInfo::Transport::local();
        return info;
    }

    // A quorl session on the stand-in with one workspace, attached.
    QuorlSession *startQuorl()
    {
        link = std::make_shared<ProcessQuorlLink>(standIn.environment(), standIn.home());
        seedTwoWorkspaces(standIn);
        if (!standIn.startServer())
            return nullptr;
        quorl = std::make_unique<QuorlSession>(QuorlClient(link), QStringLiteral("host"), std::nullopt, std::nullopt,
                                               std::nullopt, recordingServices(std::make_shared<PartsLog>()), clock);
        quorl->start();
        if (!waitUntil([&] { return quorl->phase().kind == PhaseKind::ready && quorl->focusedPaneId(); }))
            return nullptr;
        return quorl.get();
    }

    std::unique_ptr<SavedConnectionsManager> store;
    std::vector<std::unique_ptr<SessionManager>> managers;
    QuorlStandIn standIn;
    std::shared_ptr<ProcessQuorlLink> link;
    std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
    std::unique_ptr<QuorlSession> quorl;
};

} // namespace

TEST_F(Records, WithPersistenceOnTabsAreWrittenAndTheLastActiveOneReconnectsAfterARestart)
{
    SessionManager &first = makeManager(true);
    ASSERT_TRUE(waitUntil([&] { return first.restored(); }));
    SessionTab *ta = first.open(localInfo(a), a);
    SessionTab *tb = first.open(localInfo(b), b);
    SSHConnectionInfo adHoc = localInfo(a);
    first.open(adHoc, std::nullopt); // no saved connection: never written
    first.setActiveSessionId(tb->id());
    tb->setMode(SessionRecord::Mode::quorl(QStringLiteral("work")));

    SessionRecordStore records(defaults);
    ASSERT_TRUE(waitUntil([&] { return records.loadSessionRecords().size() == 2; }));
    // The mode change reaches the store through the debounced write.
    ASSERT_TRUE(waitUntil([&] { return records.loadSessionRecords().value(1).mode.session.has_value(); }));
    const QList<SessionRecord> stored = records.loadSessionRecords();
    EXPECT_EQ(stored[0].id, ta->id());
    EXPECT_EQ(stored[0].savedConnectionId, a.id);
    EXPECT_EQ(stored[0].title, QStringLiteral("Alpha"));
    EXPECT_EQ(stored[1].mode, SessionRecord::Mode::quorl(QStringLiteral("work")));
    EXPECT_EQ(records.loadLastActiveSessionId(), tb->id());

    // The next start: both tabs come back in order; only the active one
    // connects (with its saved connection, resolved again).
    auto attempts = std::make_shared<int>(0);
    managers.push_back(std::make_unique<SessionManager>(store.get(), SessionRecordStore(defaults), true));
    SessionManager &next = *managers.back();
    next.makeSSHSession = [attempts] { return refusingSession(attempts); };
    ASSERT_TRUE(waitUntil([&] { return next.restored(); }));
    ASSERT_EQ(next.sessions().size(), 2);
    EXPECT_EQ(next.sessions()[0]->id(), ta->id());
    EXPECT_EQ(next.sessions()[1]->id(), tb->id());
    EXPECT_EQ(next.activeSessionId(), tb->id());
    EXPECT_EQ(next.sessions()[1]->mode(), SessionRecord::Mode::quorl(QStringLiteral("work")));
    EXPECT_EQ(*attempts, 1);
    ASSERT_TRUE(waitUntil([&] { return next.sessions()[1]->link().text.has_value(); }));
    EXPECT_EQ(next.sessions()[0]->link(), SessionLinkState::disconnected());
}

TEST_F(Records, ARestoredTabWhoseConnectionNoLongerResolvesShowsWhyAndStaysDisconnected)
{
    SessionRecord r;
    r.id = QUuid::createUuid();
    r.savedConnectionId = QUuid::createUuid(); // deleted since
    r.title = QStringLiteral("Gone");
    r.createdAt = QDateTime::currentDateTimeUtc();
    SessionRecordStore(defaults).saveSessionRecords({r});
    SessionRecordStore(defaults).saveLastActiveSessionId(r.id);

    auto attempts = std::make_shared<int>(0);
    SessionManager &manager = makeManager(true, attempts);
    ASSERT_TRUE(waitUntil([&] { return manager.restored(); }));
    ASSERT_EQ(manager.sessions().size(), 1);
    EXPECT_EQ(manager.sessions()[0]->link(),
              SessionLinkState::disconnected(QStringLiteral("Its saved connection was deleted.")));
    EXPECT_EQ(*attempts, 0);
}

TEST_F(Records, WithPersistenceOffNothingIsWritten)
{
    SessionManager &manager = makeManager(false);
    ASSERT_TRUE(waitUntil([&] { return manager.restored(); }));
    manager.open(localInfo(a), a)->setMode(SessionRecord::Mode::plainTerminal());
    manager.persist();
    EXPECT_FALSE(defaults->contains(SessionRecordStore::kRecordsKey));
    EXPECT_FALSE(defaults->contains(SessionRecordStore::kLastActiveKey));
}

TEST_F(Records, ATabRecordsOnlyNewModes)
{
    SessionManager &manager = makeManager(false);
    SessionTab *tab = manager.open(localInfo(a), a);
    // The connect under way may already have decided a mode; start from a known one.
    tab->setMode(SessionRecord::Mode::undecided());
    QSignalSpy changes(tab, &SessionTab::recordDidChange);
    tab->setMode(SessionRecord::Mode::undecided());
    EXPECT_EQ(changes.size(), 0);
    tab->setMode(SessionRecord::Mode::plainTerminal());
    EXPECT_EQ(changes.size(), 1);
    tab->setMode(SessionRecord::Mode::quorl());
    tab->setMode(SessionRecord::Mode::quorl(QStringLiteral("work"))); // a new name under the same kind
    EXPECT_EQ(changes.size(), 3);
}

TEST_F(Records, ATabFollowsItsQuorlSessionsPositionUntilTheSessionGoes)
{
    ASSERT_TRUE(standIn.isValid());
    QuorlSession *q = startQuorl();
    ASSERT_NE(q, nullptr);
    SessionManager &manager = makeManager(false);
    SessionTab *tab = manager.open(localInfo(a), a);
    QSignalSpy changes(tab, &SessionTab::recordDidChange);

    tab->setQuorl(q);
    ASSERT_EQ(changes.size(), 1) << "where the session stands is recorded at once";
    ASSERT_TRUE(tab->restoreSnapshot());
    EXPECT_EQ(tab->restoreSnapshot()->workspaceId, QStringLiteral("w1"));
    EXPECT_EQ(tab->restoreSnapshot()->paneId, q->focusedPaneId());

    q->setZoomed(true);
    EXPECT_EQ(changes.size(), 2);
    EXPECT_TRUE(tab->restoreSnapshot()->zoomed);
    q->setZoomed(true); // the same position again: nothing
    EXPECT_EQ(changes.size(), 2);

    tab->setQuorl(nullptr);
    q->setZoomed(false);
    EXPECT_EQ(changes.size(), 2) << "a tab no longer follows a session it let go";
    EXPECT_TRUE(tab->restoreSnapshot()->zoomed) << "the last position stays for the next session";
}

TEST_F(Records, ANotificationForAConnectedTabWithQuorlReadyRevealsTheNotifiedPane)
{
    ASSERT_TRUE(standIn.isValid());
    QuorlSession *q = startQuorl();
    ASSERT_NE(q, nullptr);
    SessionManager &manager = makeManager(false);
    SessionTab *plain = manager.open(localInfo(b), b);
    SessionTab *tab = manager.open(localInfo(a), a);
    ASSERT_TRUE(waitUntil([&] {
        return tab->link() == SessionLinkState::connected() && plain->link() == SessionLinkState::connected();
    }));
    tab->setQuorl(q);
    manager.setActiveSessionId(plain->id());

    AgentNotificationPayload payload = payloadFor(QStringLiteral("relay-a"));
    payload.workspaceId = QStringLiteral("w1");
    payload.tabId = QStringLiteral("t1");
    payload.paneId = QStringLiteral("p2");
    manager.handleNotificationRoute(payload);
    EXPECT_EQ(manager.activeSessionId(), tab->id());
    EXPECT_TRUE(manager.isSessionScreenVisible());
    ASSERT_TRUE(waitUntil([&] { return q->focusedPaneId() == QStringLiteral("p2"); }));

    // A connected tab without a quorl session keeps the pane for when one opens.
    const SessionRecord::Mode plainMode = plain->mode();
    payload.hostId = QStringLiteral("relay-b");
    manager.handleNotificationRoute(payload);
    EXPECT_EQ(manager.activeSessionId(), plain->id());
    ASSERT_TRUE(plain->restoreSnapshot());
    EXPECT_EQ(plain->restoreSnapshot()->paneId, QStringLiteral("p2"));
    EXPECT_EQ(plain->mode(), plainMode) << "focusing leaves the mode alone";
}

TEST_F(Records, ANotificationThatReconnectsATabNamesItsQuorlSessionUnlessItIsTheDefault)
{
    auto refusing = std::make_shared<int>(0);
    SessionManager &manager = makeManager(false);
    manager.makeSSHSession = [refusing] { return refusingSession(refusing); };
    SessionTab *tab = manager.open(*store->resolveById(a.id), a);
    ASSERT_TRUE(waitUntil([&] { return tab->link().kind == SessionLinkState::Kind::Disconnected && tab->link().text; }));

    AgentNotificationPayload payload = payloadFor(QStringLiteral("relay-a"));
    manager.handleNotificationRoute(payload);
    EXPECT_EQ(tab->mode(), SessionRecord::Mode::quorl());
    ASSERT_TRUE(tab->restoreSnapshot());
    EXPECT_EQ(tab->restoreSnapshot()->paneId, QStringLiteral("p1"));

    ASSERT_TRUE(waitUntil([&] { return tab->link().kind == SessionLinkState::Kind::Disconnected && tab->link().text; }));
    payload.session = QStringLiteral("work");
    manager.handleNotificationRoute(payload);
    EXPECT_EQ(tab->mode(), SessionRecord::Mode::quorl(QStringLiteral("work")));
    EXPECT_EQ(*refusing, 3);
}

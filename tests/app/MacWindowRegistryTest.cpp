#include "AppTestSupport.h"
#include "app/MacWindowRegistry.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"

#include <QWidget>

using namespace kestrow;
using namespace kestrow::test;

namespace {

class WindowRegistry : public SavedConnectionsFixture {
protected:
    void SetUp() override
    {
        SavedConnectionsFixture::SetUp();
        registry = std::make_unique<MacWindowRegistry>(defaults);
        registry->openWindow = [this](const QString &group) { opened.append(group); };
        registry->now = [this] { return clock; };
    }
    void TearDown() override
    {
        managers.clear();
        registry.reset();
        SavedConnectionsFixture::TearDown();
    }

    void waitLoaded() { ASSERT_TRUE(waitUntil([&] { return store().isLoaded(); })); }
    SavedConnectionsManager &store() { return registry->savedConnections(); }

    // A registered window with its own manager; `opening` gets a tab first.
    SessionManager *window(const QUuid &id, const std::optional<SavedConnection> &opening = std::nullopt)
    {
        managers.push_back(std::make_unique<SessionManager>(&store(), SessionRecordStore(defaults), false));
        SessionManager *m = managers.back().get();
        m->makeSSHSession = [] { return refusingSession(); };
        if (opening)
            m->open(*store().resolveById(opening->id), opening);
        registry->registerWindow(id, m);
        return m;
    }

    std::unique_ptr<MacWindowRegistry> registry;
    std::vector<std::unique_ptr<SessionManager>> managers;
    QStringList opened;
    QDateTime clock = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
    const QUuid w1 = QUuid::createUuid();
    const QUuid w2 = QUuid::createUuid();
};

} // namespace

TEST_F(WindowRegistry, HoldsATapBeforeTheConnectionsLoadAndDeliversItToAListWindowAfter)
{
    ASSERT_FALSE(store().isLoaded());
    registry->route(payloadFor(QStringLiteral("relay-a")));
    ASSERT_TRUE(registry->pendingPayload());

    SessionManager *list = window(w1);
    EXPECT_TRUE(registry->pendingPayload()) << "nothing is delivered before the connections load";
    EXPECT_TRUE(list->sessions().isEmpty());

    waitLoaded();
    registry->deliverPending(); // as each window root does once the store reports loaded
    EXPECT_FALSE(registry->pendingPayload());
    ASSERT_EQ(list->sessions().size(), 1);
    EXPECT_EQ(list->sessions().first()->savedConnectionId(), a.id);
    EXPECT_EQ(list->activeSessionId(), list->sessions().first()->id());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(WindowRegistry, RoutesATapToTheWindowThatShowsItsConnection)
{
    waitLoaded();
    SessionManager *first = window(w1, a);
    SessionManager *second = window(w2, b);
    const QUuid firstActive = *first->activeSessionId();
    second->setActiveSessionId(std::nullopt);

    registry->route(payloadFor(QStringLiteral("relay-b")));
    ASSERT_EQ(second->sessions().size(), 1);
    EXPECT_EQ(second->activeSessionId(), second->sessions().first()->id());
    EXPECT_EQ(first->sessions().size(), 1);
    EXPECT_EQ(first->activeSessionId(), firstActive);
    EXPECT_FALSE(registry->pendingPayload());
    EXPECT_EQ(registry->sessionShowing(b.id), second->sessions().first());
}

TEST_F(WindowRegistry, OpensANewWindowWhenNoWindowCanTakeTheTapAndDeliversItWhenThatWindowRegisters)
{
    waitLoaded();
    SessionManager *other = window(w1, b);
    registry->route(payloadFor(QStringLiteral("relay-a")));
    EXPECT_EQ(opened, QStringList{QStringLiteral("main")});
    ASSERT_TRUE(registry->pendingPayload());
    EXPECT_EQ(other->sessions().size(), 1);

    SessionManager *fresh = window(w2);
    EXPECT_FALSE(registry->pendingPayload());
    ASSERT_EQ(fresh->sessions().size(), 1);
    EXPECT_EQ(fresh->sessions().first()->savedConnectionId(), a.id);
}

TEST_F(WindowRegistry, KeepsOnlyTheNewestHeldTapAndIgnoresTapsForUnknownHosts)
{
    waitLoaded();
    window(w1, b);
    registry->route(payloadFor(QStringLiteral("relay-a")));
    AgentNotificationPayload second = payloadFor(QStringLiteral("relay-a"));
    second.paneId = QStringLiteral("p2");
    registry->route(second);
    EXPECT_EQ(registry->pendingPayload(), second);

    registry->route(payloadFor(QStringLiteral("nobody")));
    EXPECT_EQ(registry->pendingPayload(), second) << "an unknown host changes nothing";
}

TEST_F(WindowRegistry, GivesATapToTheListWindowKeyMostRecently)
{
    waitLoaded();
    SessionManager *older = window(w1);
    clock = clock.addSecs(5);
    SessionManager *newer = window(w2);
    clock = clock.addSecs(5);
    registry->noteKey(w1);
    registry->route(payloadFor(QStringLiteral("relay-a")));
    EXPECT_EQ(older->sessions().size(), 1);
    EXPECT_TRUE(newer->sessions().isEmpty());
}

TEST_F(WindowRegistry, KeepsTheFirstRegistrationAndDropsWindowsWhoseManagerIsGone)
{
    waitLoaded();
    SessionManager *first = window(w1, a);
    SessionManager other(&store(), SessionRecordStore(defaults), false);
    registry->registerWindow(w1, &other);
    ASSERT_EQ(registry->windowSnapshots().size(), 1);
    EXPECT_EQ(registry->windowSnapshots().first().savedConnectionId, a.id);

    managers.clear();
    (void)first;
    EXPECT_TRUE(registry->windowSnapshots().isEmpty());
    EXPECT_EQ(registry->sessionShowing(a.id), nullptr);

    registry->unregisterWindow(w1);
    registry->unregisterWindow(w1); // an unknown id is ignored
}

TEST_F(WindowRegistry, OnlyTheFirstTabOfAWindowCounts)
{
    waitLoaded();
    SessionManager *m = window(w1, b);
    m->open(*store().resolveById(a.id), a);
    EXPECT_EQ(registry->sessionShowing(a.id), nullptr);
    EXPECT_EQ(registry->sessionShowing(b.id), m->sessions().first());
}

TEST_F(WindowRegistry, HasNoKeyWindowManagerWhenNoRegisteredWindowIsKey)
{
    waitLoaded();
    window(w1);
    QWidget native;
    registry->configureWindow(&native, w1);
    EXPECT_EQ(registry->keyWindowManager(), nullptr);
}

// The shared tunnel pool with tunnels that stand in for the library's: what
// it opens, shares, replaces and stops, and the lines it logs.
#include "link/app/TunnelPool.h"

#include "support/AsyncTest.h"

#include <QFuture>
#include <QPromise>
#include <gtest/gtest.h>

#include <QCoroFuture>

using namespace kestrow;
using kestrow::test::waitUntil;

namespace {

struct FakeTunnel {
    qint64 id = 0;
    bool stopped = false;
    int stops = 0;
    std::optional<GosswayTunnelStatus> libraryStatus;

    qint64 handle() const { return id; }
    bool isStopped() const { return stopped; }
    std::optional<GosswayTunnelStatus> status() const { return libraryStatus; }
    void stop()
    {
        stopped = true;
        ++stops;
    }
};

using Pool = TunnelPool<FakeTunnel>;

class TunnelPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = Pool::make(
            [this](TunnelKey key, double timeout) -> QCoro::Task<GosswayResult<SharedRef<FakeTunnel>>> {
                openedKeys.push_back(key);
                timeouts.push_back(timeout);
                QFuture<void> gate = gates.emplace_back(std::make_shared<QPromise<void>>())->future();
                co_await gate;
                if (failWith)
                    co_return std::unexpected(*failWith);
                auto t = std::make_shared<FakeTunnel>();
                t->id = ++nextHandle;
                tunnels.push_back(t);
                co_return t;
            },
            [this](qint64 handle, const QString &line) { lines << QStringLiteral("%1 %2").arg(handle).arg(line); });
    }

    std::shared_ptr<std::optional<Pool::AcquireResult>> acquire(std::optional<QString> key,
                                                                TunnelWaitCancel cancel = TunnelWaitCancel())
    {
        auto out = std::make_shared<std::optional<Pool::AcquireResult>>();
        [](std::shared_ptr<Pool> p, std::optional<QString> k, TunnelWaitCancel c,
           std::shared_ptr<std::optional<Pool::AcquireResult>> o) -> QCoro::Task<void> {
            *o = co_await p->acquire(k, QStringLiteral("box.example"), 22, 20, c);
        }(pool, key, cancel, out);
        return out;
    }
    // Lets the oldest opening still waiting finish.
    void openNext()
    {
        ASSERT_LT(openedGates, gates.size());
        gates[openedGates]->start();
        gates[openedGates]->finish();
        ++openedGates;
    }
    std::shared_ptr<Pool::Lease> leaseOf(const std::shared_ptr<std::optional<Pool::AcquireResult>> &r)
    {
        EXPECT_TRUE(waitUntil([&] { return r->has_value(); }));
        EXPECT_TRUE(**r) << ((*r)->has_value() ? "" : (*r)->error().description().toStdString());
        return (*r) && **r ? (***r).get() : nullptr;
    }
    void settle()
    {
        // Releases reach the pool through the event queue.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    const TunnelKey key{QStringLiteral("privkey:me"), QStringLiteral("box.example"), 22};
    std::shared_ptr<Pool> pool;
    std::vector<TunnelKey> openedKeys;
    std::vector<double> timeouts;
    std::vector<std::shared_ptr<QPromise<void>>> gates;
    size_t openedGates = 0;
    std::vector<std::shared_ptr<FakeTunnel>> tunnels;
    std::optional<GosswayError> failWith;
    qint64 nextHandle = 6;
    QStringList lines;
};

TEST_F(TunnelPoolTest, SessionsOfOneKeyShareOneTunnelUntilTheLastLetsGo)
{
    auto first = acquire(QStringLiteral("privkey:me"));
    auto second = acquire(QStringLiteral("privkey:me"));
    ASSERT_EQ(openedKeys.size(), 1u);
    EXPECT_EQ(openedKeys[0], key);
    EXPECT_EQ(timeouts[0], 20.0);
    EXPECT_TRUE(pool->isOpening(key));
    openNext();
    auto a = leaseOf(first);
    auto b = leaseOf(second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->tunnel(), b->tunnel());
    EXPECT_EQ(pool->leaseCount(key), 2);
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString(); // both waited for one opening

    auto c = leaseOf(acquire(QStringLiteral("privkey:me")));
    EXPECT_EQ(openedKeys.size(), 1u);
    EXPECT_EQ(lines, QStringList{"7 tunnel #7 shared; 3 session(s) now"});

    lines.clear();
    a->release();
    a->release(); // only the first release counts
    settle();
    EXPECT_EQ(pool->leaseCount(key), 2);
    b->release();
    settle();
    EXPECT_FALSE(tunnels[0]->stopped);
    c->release();
    settle();
    EXPECT_EQ(lines, (QStringList{"7 tunnel #7 released; 2 session(s) still using it",
                                  "7 tunnel #7 released; 1 session(s) still using it", "7 tunnel #7 released; closing"}));
    EXPECT_EQ(tunnels[0]->stops, 1);
    EXPECT_EQ(pool->entryCount(), 0);
}

TEST_F(TunnelPoolTest, AcquisitionsWithoutAnIdentityNeverShare)
{
    auto first = acquire(std::nullopt);
    auto second = acquire(std::nullopt);
    ASSERT_EQ(openedKeys.size(), 2u);
    EXPECT_TRUE(openedKeys[0].clientKey.startsWith("ephemeral:"));
    EXPECT_NE(openedKeys[0].clientKey, openedKeys[1].clientKey);
    openNext();
    openNext();
    auto a = leaseOf(first);
    auto b = leaseOf(second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->tunnel(), b->tunnel());
}

TEST_F(TunnelPoolTest, ATunnelThatIsDownIsReplacedAndOneWithoutStatusIsShared)
{
    struct Row {
        const char *name;
        bool stopped;
        std::optional<bool> running; // none: the library knows no status
        bool replaced;
    };
    for (const Row &row : {Row{"stopped", true, true, true}, Row{"not running", false, false, true},
                           Row{"no status", false, std::nullopt, false}, Row{"running", false, true, false}}) {
        SCOPED_TRACE(row.name);
        SetUp();
        tunnels.clear();
        gates.clear();
        openedGates = 0;
        openedKeys.clear();
        auto first = acquire(QStringLiteral("privkey:me"));
        openNext();
        auto lease = leaseOf(first);
        ASSERT_TRUE(lease);
        auto old = tunnels.back();
        old->stopped = row.stopped;
        if (row.running) {
            GosswayTunnelStatus st;
            st.running = *row.running;
            old->libraryStatus = st;
        }
        lines.clear();
        auto again = acquire(QStringLiteral("privkey:me"));
        if (row.replaced) {
            EXPECT_EQ(lines.value(0), QStringLiteral("%1 tunnel #%1 is down; opening a new one").arg(old->id));
            EXPECT_TRUE(old->stopped);
            EXPECT_EQ(openedKeys.size(), 2u);
            openNext();
            auto fresh = leaseOf(again);
            ASSERT_TRUE(fresh);
            EXPECT_NE(fresh->tunnel(), old);
            EXPECT_EQ(pool->leaseCount(key), 1);
            // The old holder's release finds a newer tunnel and changes nothing.
            lease->release();
            settle();
            EXPECT_EQ(pool->leaseCount(key), 1);
            EXPECT_FALSE(fresh->tunnel()->stopped);
        } else {
            auto shared = leaseOf(again);
            ASSERT_TRUE(shared);
            EXPECT_EQ(shared->tunnel(), old);
            EXPECT_EQ(openedKeys.size(), 1u);
            EXPECT_EQ(pool->leaseCount(key), 2);
        }
    }
}

TEST_F(TunnelPoolTest, WaitersThatGiveUpLeaveTheOthersTheirShares)
{
    // One of two gives up: the tunnel goes live with one lease.
    TunnelWaitCancel quitter;
    auto leaving = acquire(QStringLiteral("privkey:me"), quitter);
    auto staying = acquire(QStringLiteral("privkey:me"));
    quitter.cancel();
    ASSERT_TRUE(waitUntil([&] { return leaving->has_value(); }));
    ASSERT_FALSE(**leaving);
    EXPECT_TRUE((*leaving)->error().cancelled);
    openNext();
    ASSERT_TRUE(leaseOf(staying));
    EXPECT_EQ(pool->leaseCount(key), 1);

    // Every waiter gives up: the tunnel that opens anyway is closed at once.
    const TunnelKey other{QStringLiteral("privkey:other"), QStringLiteral("box.example"), 22};
    TunnelWaitCancel c1, c2;
    auto r1 = acquire(QStringLiteral("privkey:other"), c1);
    auto r2 = acquire(QStringLiteral("privkey:other"), c2);
    c1.cancel();
    c2.cancel();
    ASSERT_TRUE(waitUntil([&] { return r1->has_value() && r2->has_value(); }));
    EXPECT_TRUE((*r1)->error().cancelled && (*r2)->error().cancelled);
    lines.clear();
    openNext();
    ASSERT_TRUE(waitUntil([&] { return tunnels.size() == 2; }));
    EXPECT_EQ(lines, QStringList{"8 tunnel #8 opened after every session gave up; closing"});
    EXPECT_TRUE(tunnels[1]->stopped);
    EXPECT_FALSE(pool->isOpening(other));
    EXPECT_EQ(pool->leaseCount(other), 0);
}

TEST_F(TunnelPoolTest, AFailedOpeningReachesEveryWaiterAndTheNextAcquisitionOpensAfresh)
{
    failWith = GosswayError::bridge(QStringLiteral("gossway: could not reach the server through the relay: timeout"));
    auto first = acquire(QStringLiteral("privkey:me"));
    auto second = acquire(QStringLiteral("privkey:me"));
    openNext();
    ASSERT_TRUE(waitUntil([&] { return first->has_value() && second->has_value(); }));
    for (auto *r : {first.get(), second.get()}) {
        ASSERT_FALSE(**r);
        EXPECT_FALSE((*r)->error().cancelled);
        EXPECT_EQ((*r)->error().error, *failWith);
    }
    EXPECT_EQ(pool->entryCount(), 0);
    failWith.reset();
    auto third = acquire(QStringLiteral("privkey:me"));
    EXPECT_EQ(openedKeys.size(), 2u);
    openNext();
    EXPECT_TRUE(leaseOf(third));
}

} // namespace

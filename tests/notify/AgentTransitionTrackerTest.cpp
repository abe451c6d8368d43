// The transition tracker, driven by sample sequences with the clock in hand.
#include "notify/AgentTransitionTracker.h"

#include <gtest/gtest.h>

using namespace kestrow;
using S = QuorlAgentStatus;

namespace {

const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1700000000000LL, Qt::UTC);
QDateTime at(double seconds) { return t0.addMSecs(qint64(seconds * 1000)); }

AgentObservation agent(const QString &pane, S status, std::optional<qint64> seq = std::nullopt)
{
    return {pane, QStringLiteral("w1"), QStringLiteral("t1"), QStringLiteral("claude"), status, seq};
}

struct Step {
    double time;
    std::optional<AgentObservation> sample; // none: a due check only
};
struct Emitted {
    AgentNotifyKind kind;
    qint64 seq;
    double time;
};

// Feeds the samples (each followed by a due check, as the notifier does) and
// collects every event.
QList<Emitted> run(const QList<Step> &steps)
{
    AgentTransitionTracker tracker({2.0, 5.0});
    QList<Emitted> out;
    for (const Step &s : steps) {
        if (s.sample)
            tracker.observeAgents({*s.sample}, at(s.time));
        for (const AgentEvent &e : tracker.dueAgentEvents(at(s.time))) {
            EXPECT_EQ(e.at, at(s.time)) << "an event carries the time of the check that emitted it";
            out.append({e.kind, e.seq, s.time});
        }
    }
    return out;
}

bool operator==(const Emitted &a, const Emitted &b) { return a.kind == b.kind && a.seq == b.seq && a.time == b.time; }

struct Case {
    const char *name;
    QList<Step> steps;
    QList<Emitted> expected;
};

TEST(AgentTransitionTracker, turnsSampleSequencesIntoHeldOnceOnlyEvents)
{
    using K = AgentNotifyKind;
    const QList<Case> cases = {
        {"blocked then working again before the hold ends",
         {{0, agent("p1", S::working)}, {1, agent("p1", S::blocked)}, {2.5, agent("p1", S::working)}, {10, {}}},
         {}},
        {"working to done: finished at the first check 5 s on",
         {{0, agent("p1", S::working)}, {1, agent("p1", S::done)}, {5.5, {}}, {6.2, {}}, {20, {}}},
         {{K::finished, 1, 6.2}}},
        {"blocked to idle without working: nothing",
         {{0, agent("p1", S::blocked)}, {0.5, agent("p1", S::idle)}, {10, {}}},
         {}},
        {"equal seq: a status change is not a transition; the next seq is",
         {{0, agent("p1", S::working, 5)}, {1, agent("p1", S::blocked, 5)}, {4, {}}, {5, agent("p1", S::blocked, 6)},
          {7, {}}},
         {{K::blocked, 6, 7}}},
        {"a pending candidate keeps its first since and seq",
         {{0, agent("p1", S::working)}, {1, agent("p1", S::blocked, 7)}, {2, agent("p1", S::blocked, 8)},
          {2.9, agent("p1", S::blocked, 9)}, {3, {}}},
         {{K::blocked, 7, 3}}},
        {"working under the stored seq is ignored and the candidate stays",
         {{0, agent("p1", S::working, 6)}, {0.5, agent("p1", S::blocked, 7)}, {1, agent("p1", S::blocked, 8)},
          {1.5, agent("p1", S::working, 8)}, {2.5, {}}},
         {{K::blocked, 7, 2.5}}},
        {"a reused host seq is cleared silently",
         {{0, agent("p1", S::working, 1)}, {1, agent("p1", S::blocked, 3)}, {3, {}}, {4, agent("p1", S::working, 4)},
          {5, agent("p1", S::blocked, 3)}, {8, {}}},
         {{K::blocked, 3, 3}}},
        {"without seqs the transition count is the seq; a first blocked sight is 1",
         {{0, agent("p1", S::blocked)}, {2, {}}, {3, agent("p1", S::working)}, {4, agent("p1", S::blocked)}, {6, {}}},
         {{K::blocked, 1, 2}, {K::blocked, 3, 6}}},
        {"counted and host seqs share one sent set",
         {{0, agent("p1", S::blocked)}, {2, {}}, {3, agent("p1", S::working)}, {4, agent("p1", S::blocked, 1)},
          {9, {}}},
         {{K::blocked, 1, 2}}},
        {"a pane first seen done is not reported",
         {{0, agent("p1", S::done)}, {10, {}}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<Emitted> got = run(c.steps);
        ASSERT_EQ(got.size(), c.expected.size());
        for (qsizetype i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == c.expected[i]) << "event " << i << ": seq " << got[i].seq << " at " << got[i].time;
    }
}

TEST(AgentTransitionTracker, aPaneThatLeavesASampleStartsAfreshAndEventsComeByPaneId)
{
    AgentTransitionTracker tracker({2.0, 5.0});
    tracker.observeAgents({agent("p2", S::working, 4), agent("p1", S::working, 4)}, at(0));
    tracker.observeAgents({agent("p2", S::blocked, 5), agent("p1", S::blocked, 5)}, at(1));
    const auto first = tracker.dueAgentEvents(at(3));
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].paneId, "p1");
    EXPECT_EQ(first[1].paneId, "p2");
    EXPECT_EQ(first[0].tabId, std::optional<QString>("t1"));
    EXPECT_EQ(first[0].agent, "claude");

    // p1 leaves one sample: its history goes, so seq 5 can be reported again.
    tracker.observeAgents({agent("p2", S::blocked, 5)}, at(4));
    EXPECT_FALSE(tracker.panes().contains("p1"));
    tracker.observeAgents({agent("p2", S::blocked, 5), agent("p1", S::blocked, 5)}, at(5));
    const auto again = tracker.dueAgentEvents(at(7));
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again[0].paneId, "p1");
    EXPECT_EQ(again[0].seq, 5);

    // An empty sample drops every record and pending candidate.
    tracker.observeAgents({agent("p1", S::working, 6)}, at(8));
    tracker.observeAgents({agent("p1", S::blocked, 7)}, at(9));
    tracker.observeAgents({}, at(9.5));
    EXPECT_TRUE(tracker.panes().isEmpty());
    EXPECT_TRUE(tracker.dueAgentEvents(at(20)).isEmpty());
}

} // namespace

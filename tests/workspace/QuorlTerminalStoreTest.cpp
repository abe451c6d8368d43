// The per-screen cache of pane terminals: reuse by pane id and which hidden
// terminals a prune keeps.
#include "PaneTestSupport.h"

#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "quorl/QuorlPaneStream.h"
#include "workspace/QuorlTerminalStore.h"

#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::ManualStartTimer;

namespace {

struct Store : ::testing::Test {
    AppSettings settings{UserDefaults::inMemory()};
    int made = 0;
    // Streams that are never started: the store only binds them.
    std::map<QString, std::unique_ptr<QuorlPaneStream>> streams;
    QuorlTerminalStore store{[this](QuorlPaneStream *stream) {
        ++made;
        return std::make_unique<QuorlPaneTerminal>(stream, settings, std::make_unique<ManualStartTimer>());
    }};

    QuorlPaneStream *stream(const QString &pane)
    {
        auto &s = streams[pane];
        if (!s)
            s = freshStream(pane);
        return s.get();
    }
    static std::unique_ptr<QuorlPaneStream> freshStream(const QString &pane)
    {
        return std::make_unique<QuorlPaneStream>(pane, nullptr, 80, 24, [](int, int) { return QString(); });
    }
    static QStringList ids(int from, int to)
    {
        QStringList out;
        for (int i = from; i <= to; ++i)
            out.append(QStringLiteral("p%1").arg(i));
        return out;
    }
};

TEST_F(Store, askingTwiceForTheSameStreamGivesTheSameTerminalAndOneRecentEntry)
{
    QuorlPaneTerminal *first = store.terminal(stream("p1"));
    bool dataCleared = false;
    stream("p1")->onFrame = [&](bool) { dataCleared = true; };
    QuorlPaneTerminal *again = store.terminal(stream("p1"));
    EXPECT_EQ(first, again);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(store.recent(), QStringList{"p1"});
    EXPECT_TRUE(stream("p1")->onFrame) << "nothing was re-bound";
}

TEST_F(Store, aReplacedStreamOfTheSamePaneRebindsTheSameTerminal)
{
    QuorlPaneTerminal *first = store.terminal(stream("p1"));
    auto replacement = freshStream("p1");
    QuorlPaneTerminal *again = store.terminal(replacement.get());
    EXPECT_EQ(first, again);
    EXPECT_EQ(again->stream(), replacement.get());
    EXPECT_EQ(made, 1);
}

TEST_F(Store, aPruneKeepsTheVisiblePanesAndTheSixteenMostRecentlyUsedHiddenOnes)
{
    for (const QString &id : ids(1, 20))
        store.terminal(stream(id));
    store.terminal(stream("v1"));
    store.terminal(stream("v2"));
    store.prune({"v1", "v2"});
    for (const QString &id : ids(1, 4))
        EXPECT_FALSE(store.existingTerminal(id)) << id.toStdString();
    for (const QString &id : ids(5, 20) + QStringList({"v1", "v2"}))
        EXPECT_TRUE(store.existingTerminal(id)) << id.toStdString();
    EXPECT_EQ(store.recent(), ids(5, 20) + QStringList({"v1", "v2"}));
    EXPECT_EQ(store.size(), 18);
}

TEST_F(Store, aPruneWithEveryIdVisibleDropsNothingAndWithNoneKeepsSixteen)
{
    for (const QString &id : ids(1, 20))
        store.terminal(stream(id));
    const QStringList all = ids(1, 20);
    store.prune(QSet<QString>(all.begin(), all.end()));
    EXPECT_EQ(store.size(), 20);
    store.prune({});
    EXPECT_EQ(store.recent(), ids(5, 20));
    EXPECT_EQ(store.size(), 16);
}

TEST_F(Store, usingAnOldTerminalAgainSavesItFromTheNextPrune)
{
    for (const QString &id : ids(1, 17))
        store.terminal(stream(id));
    store.terminal(stream("p1"));
    store.prune({});
    EXPECT_TRUE(store.existingTerminal("p1"));
    EXPECT_FALSE(store.existingTerminal("p2"));
}

TEST_F(Store, existingTerminalCreatesNothingAndDoesNotCountAsUse)
{
    store.terminal(stream("p1"));
    store.terminal(stream("p2"));
    EXPECT_EQ(store.existingTerminal("p9"), nullptr);
    EXPECT_TRUE(store.existingTerminal("p1"));
    EXPECT_EQ(store.recent(), (QStringList{"p1", "p2"}));
    EXPECT_EQ(made, 2);
}

} // namespace

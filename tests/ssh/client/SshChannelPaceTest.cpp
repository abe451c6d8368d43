// How a channel's reader takes its output while the main thread is busy. No
// connection is needed: the channel's queue is filled here, as the
// connection's thread fills it.
#include "ssh/client/ChannelState.h"
#include "ssh/client/SshChannel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <thread>

using namespace kestrow;
using namespace kestrow::ssh;

namespace {

struct Taken {
    int chunks = 0;
    qint64 waitedNs = 0;  // inside read()
    qint64 consumerNs = 0; // the consumer's own work
    bool done = false;
};

// A consumer that is kept off a CPU for a while after each chunk, as the main
// thread of a busy machine is: it takes what waits in the queue.
QCoro::Task<void> consume(SshChannel &channel, int chunks, Taken &into)
{
    for (int i = 0; i < chunks; ++i) {
        QElapsedTimer clock;
        clock.start();
        auto chunk = co_await channel.read();
        into.waitedNs += clock.nsecsElapsed();
        if (!chunk || !*chunk)
            break;
        ++into.chunks;
        clock.start();
        // The condition under test (a thread kept off its CPU), not a wait
        // for an event: load only makes it longer on both sides.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        into.consumerNs += clock.nsecsElapsed();
    }
    into.done = true;
}

// The mean wall time of a turn of the event loop here and now (a posted
// call and back): what a reader that lets the loop take a turn waits, which
// a loaded machine stretches.
qint64 turnNs()
{
    constexpr int kTurns = 20;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kTurns; ++i) {
        bool ran = false;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
        while (!ran)
            QCoreApplication::processEvents();
    }
    return clock.nsecsElapsed() / kTurns;
}

class QueuedOutput : public ::testing::TestWithParam<bool> {};

TEST_P(QueuedOutput, IsTakenWithoutPausesThoughTheMainThreadIsShortOfACpu)
{
    // A port forward, an exec channel, a terminal's channel: what has
    // arrived goes to its reader as fast as the reader takes it. A busy
    // machine only slows the reader's own work, never adds waits of its
    // own between chunks (at most a turn of the event loop now and then).
    constexpr int kChunks = 60;
    const qint64 turn = turnNs();
    auto state = std::make_shared<detail::ChannelState>();
    state->terminal = GetParam();
    for (int i = 0; i < kChunks; ++i)
        state->push({QByteArray(16 << 10, 'y'), false});
    SshChannel channel(state);
    Taken taken;
    auto task = consume(channel, kChunks, taken);
    QElapsedTimer limit;
    limit.start();
    while (!taken.done && limit.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(taken.done);
    EXPECT_EQ(taken.chunks, kChunks);
    // A turn for each chunk at the most (three times the turn's mean, as
    // turns vary), and a millisecond each for the reads themselves.
    EXPECT_LT(taken.waitedNs, kChunks * (3 * turn + 1'000'000))
        << "the reader waited " << taken.waitedNs / 1000000 << " ms for output that had arrived (a turn takes "
        << turn / 1000 << " µs), against " << taken.consumerNs / 1000000 << " ms of its own work";
}

INSTANTIATE_TEST_SUITE_P(Channels, QueuedOutput, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ATerminals" : "AForwardsOrAnExecs"; });

} // namespace

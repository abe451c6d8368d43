// How a channel's reader takes turns with the rest of the main thread. No
// connection is needed: the channel's queue is filled here, as the
// connection's thread fills it.
#include "ClientTestSupport.h"
#include "core/OutputSlice.h"
#include "ssh/client/ChannelState.h"
#include "ssh/client/SshChannel.h"
#include "support/AsyncTest.h"
#include "support/SpendOutputSlice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <thread>

using namespace kestrow;
using namespace kestrow::ssh;
using kestrow::test::runTask;
using kestrow::test::spendOneSlice;
using kestrow::test::spendTheSlice;
using Source = OutputSlice::Source;
using namespace std::chrono;

namespace {

// The thread was short of a CPU for a while and then got it back: the quick
// pause is gone, the lasting one is still there.
void shortOfACpuAndBack()
{
    for (int i = 0; i < 3; ++i)
        spendOneSlice(false);
    for (int i = 0; i < 40 && OutputSlice::pause(Source::Arrived) > microseconds(0); ++i)
        spendOneSlice(true);
    ASSERT_EQ(OutputSlice::pause(Source::Arrived), microseconds(0));
    ASSERT_GE(OutputSlice::pause(Source::HeldAtSource), milliseconds(16));
}

std::shared_ptr<detail::ChannelState> channelState(bool terminal)
{
    auto state = std::make_shared<detail::ChannelState>();
    state->terminal = terminal;
    return state;
}

void arrive(detail::ChannelState &state, int chunks)
{
    for (int i = 0; i < chunks; ++i)
        state.push({QByteArray(4096, 'y'), false});
}

TEST(SshChannelPace, ATerminalsFloodWaitsTheLastingPauseUnlessInputGoesInWhileItIsBehind)
{
    // A terminal's flood waits behind the SSH window, so holding its reader
    // back holds the sender back: it keeps the lasting pause, as a PTY's
    // reader does. Other channels keep the quick one. Input while the output
    // waits (Ctrl+C in a flooding terminal) has the user waiting for that
    // output: it goes without the lasting pause until the reader catches up.
    struct Case {
        const char *what;
        bool terminal;
        bool inputWhileBehind;
        bool caughtUpSince;
        bool waitsTheLastingPause;
    };
    const Case cases[] = {
        {"a terminal's flood", true, false, false, true},
        {"another channel's output", false, false, false, false},
        {"a terminal's flood after Ctrl+C", true, true, false, false},
        {"a terminal's flood that ended after Ctrl+C, and a new one", true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto state = channelState(c.terminal);
        SshChannel channel(state);
        arrive(*state, 3);
        if (c.inputWhileBehind)
            (void)channel.write("\x03"); // no connection here: what counts is that it was typed
        if (c.caughtUpSince) {
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(runTask(channel.read()));
            auto next = channel.read(); // caught up: waits for more
            // Nothing comes for a while: the output has ended.
            QElapsedTimer quiet;
            quiet.start();
            while (quiet.elapsed() < 150)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            arrive(*state, 1);
            ASSERT_TRUE(kestrow::test::waitUntil([&] { return next.isReady(); }, seconds(10)));
            arrive(*state, 3);
        }
        shortOfACpuAndBack();
        QCoreApplication::processEvents();
        spendTheSlice(true);
        const microseconds lasting = OutputSlice::pause(Source::HeldAtSource);
        QElapsedTimer waited;
        waited.start();
        auto chunk = runTask(channel.read());
        const double ms = double(waited.nsecsElapsed()) / 1e6;
        ASSERT_TRUE(chunk && *chunk);
        const double lastingMs = double(lasting.count()) / 1e3;
        if (c.waitsTheLastingPause)
            EXPECT_GE(ms, 0.75 * lastingMs) << "the lasting pause is " << lastingMs << " ms";
        else
            EXPECT_LT(ms, 0.5 * lastingMs) << "the lasting pause is " << lastingMs << " ms";
    }
}

TEST(SshChannelPace, CtrlCInAFloodIsAwaitedThoughTheReaderHadJustCaughtUpAndCatchesUpAgainWhileItDrains)
{
    // A reader fast enough to empty the queue between the connection's
    // refills still has the window's worth sent before Ctrl+C to take: the
    // input counts as typed while behind, and catching up for a moment does
    // not end the wait for that output.
    shortOfACpuAndBack();
    auto state = channelState(true);
    SshChannel channel(state);
    QCoreApplication::processEvents();
    arrive(*state, 20);
    while (state->queuedBytes() > 0)
        ASSERT_TRUE(runTask(channel.read()));
    (void)channel.write("\x03"); // no connection here: what counts is that it was typed
    for (int refill = 0; refill < 3; ++refill) {
        auto next = channel.read(); // caught up: waits for the next refill
        arrive(*state, 3);
        ASSERT_TRUE(kestrow::test::waitUntil([&] { return next.isReady(); }, seconds(10)));
        ASSERT_TRUE(runTask(channel.read()));
        QCoreApplication::processEvents();
        spendTheSlice(true);
        const double lastingMs = double(OutputSlice::pause(Source::HeldAtSource).count()) / 1e3;
        ASSERT_GE(lastingMs, 8.0) << "the thread was not short of a CPU";
        QElapsedTimer waited;
        waited.start();
        ASSERT_TRUE(runTask(channel.read()));
        EXPECT_LT(double(waited.nsecsElapsed()) / 1e6, 0.5 * lastingMs) << "refill " << refill;
    }
}

TEST(SshChannelPace, AFloodsReaderThatCaughtUpWaitsItsPauseBeforeWhatComesNextButAnEchoDoesNot)
{
    // While the thread is short of a CPU, a flood taken piece by piece as
    // it arrives would keep the SSH window open, and the peer would send it
    // in small packets that cost the connection's thread several times as
    // much. An echo after a few bytes is never held.
    for (const bool flood : {true, false}) {
        SCOPED_TRACE(flood ? "a flood" : "an echo");
        shortOfACpuAndBack();
        auto state = channelState(true);
        SshChannel channel(state);
        QCoreApplication::processEvents();
        if (flood)
            arrive(*state, 20);
        else
            state->push({QByteArray("x"), false});
        while (state->queuedBytes() > 0)
            ASSERT_TRUE(runTask(channel.read()));
        const double pauseMs = double(OutputSlice::pause(Source::HeldAtSource).count()) / 1e3;
        auto next = channel.read(); // caught up: waits for more
        QElapsedTimer waited;
        waited.start();
        arrive(*state, 1);
        ASSERT_TRUE(kestrow::test::waitUntil([&] { return next.isReady(); }, seconds(10)));
        const double ms = double(waited.nsecsElapsed()) / 1e6;
        if (flood)
            EXPECT_GE(ms, 0.75 * pauseMs) << "the pause is " << pauseMs << " ms";
        else
            EXPECT_LT(ms, 0.5 * pauseMs) << "the pause is " << pauseMs << " ms";
    }
}

TEST(SshChannelPace, OutputTheUserWaitsForGoesOnAtTheNextTurnThoughTheThreadIsShortOfACpu)
{
    // Ctrl+C in a flooding terminal: what the window let through before it
    // must still be shown before the prompt. A pause between its slices,
    // while the thread is short of a CPU, only put the prompt off (on half
    // a CPU, up to 64 ms a slice).
    for (int i = 0; i < 3; ++i)
        spendOneSlice(false);
    auto state = channelState(true);
    SshChannel channel(state);
    arrive(*state, 3);
    (void)channel.write("\x03"); // no connection here: what counts is that it was typed
    QCoreApplication::processEvents();
    spendTheSlice(true);
    const double pauseMs = double(OutputSlice::pause(Source::Arrived).count()) / 1e3;
    ASSERT_GE(pauseMs, 8.0) << "the thread was not short of a CPU";
    QElapsedTimer waited;
    waited.start();
    auto chunk = runTask(channel.read());
    const double ms = double(waited.nsecsElapsed()) / 1e6;
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_LT(ms, 0.5 * pauseMs) << "the pause while short of a CPU is " << pauseMs << " ms";
}

// Two terminals on one connection, as a workspace's panes are: the flood in
// one waits the lasting pause as it would alone. Taken in as fast as it
// came, it spent the CPU (here and on the connection's thread) that the
// other's echoes needed.
class SharedConnectionPace : public kestrow::ssh::test::ClientTest {};

TEST_F(SharedConnectionPace, AFloodBesideAnotherTerminalOnItsConnectionWaitsTheLastingPause)
{
    auto client = connected();
    ASSERT_TRUE(client);
    ChannelSpec spec;
    spec.kind = ChannelSpec::Kind::Exec;
    spec.terminal = true;
    spec.command = "cat";
    auto idle = runTask(client->openChannel(spec));
    ASSERT_TRUE(idle) << idle.error().message.toStdString();
    spec.command = "yes";
    auto opened = runTask(client->openChannel(spec));
    ASSERT_TRUE(opened) << opened.error().message.toStdString();
    auto flood = *opened;
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return flood->bufferedBytes() >= (64 << 10); }, seconds(60)));

    shortOfACpuAndBack();
    QCoreApplication::processEvents();
    spendTheSlice(true);
    const double lastingMs = double(OutputSlice::pause(Source::HeldAtSource).count()) / 1e3;
    QElapsedTimer waited;
    waited.start();
    auto chunk = runTask(flood->read());
    const double ms = double(waited.nsecsElapsed()) / 1e6;
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_GE(ms, 0.75 * lastingMs) << "the lasting pause is " << lastingMs << " ms";
    flood->close();
    (*idle)->close();
}

TEST(SshChannelPace, AnEchoIsTakenInTheTurnItArrivesThoughAnotherReaderHasSpentTheSlice)
{
    // A flooding terminal and an idle one: in one pass of the event loop the
    // flood's reader spends the slice, then the other's echo arrives. The
    // echo is all its reader has had for a while; it is not held back until
    // a later turn, after a pause meant for the flood.
    for (int i = 0; i < 2; ++i)
        spendOneSlice(false);
    ASSERT_GT(OutputSlice::pause(Source::Arrived), microseconds(0));
    auto state = channelState(true);
    SshChannel channel(state);
    auto echo = channel.read();
    QCoreApplication::processEvents();
    ASSERT_FALSE(echo.isReady());

    QCoreApplication::processEvents(); // the last turn's slice ends
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { spendTheSlice(true); }, Qt::QueuedConnection);
    state->push({QByteArray("x"), false});
    QCoreApplication::processEvents();
    EXPECT_TRUE(echo.isReady());
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return echo.isReady(); }, seconds(10)));
}

} // namespace

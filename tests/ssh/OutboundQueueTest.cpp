// The ordering of a shell's input: one writer, items strictly one after
// another, a prompt's Return after its gap, the first failure ends it all.
#include "quorl/OutboundQueue.h"
#include "ssh/client/MainThread.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using namespace std::chrono_literals;

// A sink that records what reaches it and a gap the test lets run out.
struct Harness {
    std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>();
    std::vector<QByteArray> written;
    std::vector<std::chrono::milliseconds> gaps;
    std::optional<ssh::Pending<bool>> gap;
    QByteArray failOn;
    std::vector<QString> failures;

    OutboundSink sink()
    {
        return [this](QByteArray bytes) -> QCoro::Task<Result<>> {
            if (!failOn.isEmpty() && bytes == failOn)
                co_return fail(QStringLiteral("write failed"));
            written.push_back(bytes);
            co_return Result<>{};
        };
    }
    OutboundDelay delay()
    {
        return [this](std::chrono::milliseconds d) -> QCoro::Task<bool> {
            gaps.push_back(d);
            gap.emplace();
            co_return co_await *gap;
        };
    }
    std::shared_ptr<OutboundWriter> start()
    {
        return OutboundWriter::start(
            queue, sink(), [this](const Error &e) { failures.push_back(e.message); }, delay());
    }
};

TEST(OutboundQueueTest, BytesReachTheSinkInTheOrderTheyWereQueued)
{
    Harness h;
    h.queue->push(OutboundItem::bytes("a"));
    auto writer = h.start();
    h.queue->push(OutboundItem::bytes("b"));
    h.queue->push(OutboundItem::bytes("c"));
    EXPECT_EQ(h.written, (std::vector<QByteArray>{"a", "b", "c"}));
    EXPECT_TRUE(writer->isRunning());
}

TEST(OutboundQueueTest, ItemsBehindAPromptWaitUntilItsReturnIsWritten)
{
    Harness h;
    auto writer = h.start();
    h.queue->push(OutboundItem::sequence("ls -la", 250ms, "\r"));
    h.queue->push(OutboundItem::bytes("x"));
    h.queue->push(OutboundItem::bytes("y"));
    EXPECT_EQ(h.written, (std::vector<QByteArray>{"ls -la"}));
    ASSERT_EQ(h.gaps, (std::vector<std::chrono::milliseconds>{250ms}));

    h.gap->set(true);
    EXPECT_EQ(h.written, (std::vector<QByteArray>{"ls -la", "\r", "x", "y"}));
    EXPECT_TRUE(writer->isRunning());
}

TEST(OutboundQueueTest, TheFirstFailedWriteEndsTheWriterAndLaterItemsAreNeverWritten)
{
    Harness h;
    h.failOn = "bad";
    auto writer = h.start();
    h.queue->push(OutboundItem::bytes("ok"));
    h.queue->push(OutboundItem::bytes("bad"));
    h.queue->push(OutboundItem::bytes("late"));
    EXPECT_EQ(h.written, (std::vector<QByteArray>{"ok"}));
    EXPECT_FALSE(writer->isRunning());
    EXPECT_EQ(h.failures, std::vector<QString>{QStringLiteral("write failed")}) << "the owner is told, once";
    EXPECT_TRUE(h.queue->isFinished());
}

TEST(OutboundQueueTest, ACancelledGapLeavesThePromptsReturnUnwritten)
{
    Harness h;
    auto writer = h.start();
    h.queue->push(OutboundItem::sequence("prompt", 250ms, "\r"));
    h.queue->push(OutboundItem::bytes("after"));
    writer->cancel();
    // The gap running out after the cancellation changes nothing.
    h.gap->set(true);
    EXPECT_EQ(h.written, (std::vector<QByteArray>{"prompt"}));
    EXPECT_FALSE(writer->isRunning());
    EXPECT_TRUE(h.failures.empty()) << "a cancellation is no failure";
}

TEST(OutboundQueueTest, AFinishedQueueDropsNewItemsAfterDeliveringTheQueuedOnes)
{
    Harness h;
    h.queue->push(OutboundItem::bytes("queued"));
    h.queue->finish();
    h.queue->push(OutboundItem::bytes("dropped"));
    auto writer = h.start();
    EXPECT_EQ(h.written, (std::vector<QByteArray>{"queued"}));
    EXPECT_FALSE(writer->isRunning());
}

TEST(OutboundQueueTest, TheWriterOfAQueueThatIsFinishedLaterStops)
{
    Harness h;
    auto writer = h.start();
    EXPECT_TRUE(writer->isRunning());
    h.queue->finish();
    EXPECT_FALSE(writer->isRunning());
}

TEST(OutboundQueueTest, ThePreciseDelayWaitsAtLeastTheGapOnTheMonotonicClock)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::runTask(preciseDelay()(20ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

} // namespace
} // namespace kestrow

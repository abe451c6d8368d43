#include "remotedesktop/Connection.h"
#include "ssh/client/MainThread.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>
#include <thread>

using namespace kestrow;
using namespace kestrow::RustDesk;

namespace {

// A channel in memory: records each write; while `hold` is set a write waits
// until released, as a slow link would.
class MemoryChannel final : public ssh::SSHByteStream::Channel {
public:
    QCoro::Task<Result<>> writeAndFlush(QByteArray bytes) override
    {
        writes.push_back(bytes);
        if (hold) {
            ssh::Pending<bool> gate;
            gates.push_back(gate);
            co_await gate;
        }
        if (failWrites)
            co_return fail(QStringLiteral("broken"));
        co_return Result<>{};
    }
    void close() override { ++closes; }
    void releaseAll()
    {
        hold = false;
        auto g = std::exchange(gates, {});
        for (auto &gate : g)
            gate.set(true);
    }

    std::vector<QByteArray> writes;
    std::vector<ssh::Pending<bool>> gates;
    bool hold = false;
    bool failWrites = false;
    int closes = 0;
};

struct Rig {
    // The writer ends once the connection is gone: wait for it, so that its
    // coroutine is not left parked at the end of a test.
    ~Rig()
    {
        connection.reset();
        channel->releaseAll();
        test::waitUntil([&] { return channel->closes > 0; });
    }
    std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
    std::shared_ptr<ByteStream> inbound = std::make_shared<ByteStream>();
    std::unique_ptr<RustDeskConnection> connection = std::make_unique<RustDeskConnection>(
        21118, QStringLiteral("127.0.0.1"), std::make_shared<ssh::SSHByteStream>(channel, inbound));
};

std::vector<Message> framesIn(const std::vector<QByteArray> &writes)
{
    FrameDecoder d(1 << 20);
    for (const auto &w : writes)
        d.append(w);
    std::vector<Message> out;
    while (auto f = d.next()) {
        if (!f->has_value())
            break;
        out.push_back(*Message::decode(**f));
    }
    return out;
}

Message move(int x) { return MouseEvent{0, x, 0, {}}; }
Message key() { return KeyEvent{true, false, Key(ControlKey::returnKey), {}, 0}; }

} // namespace

TEST(RustDeskConnectionOutbox, MovesQueuedBehindABusyWriteCollapseToTheLast)
{
    Rig rig;
    rig.channel->hold = true;
    rig.connection->send(key());
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 1; }));
    for (int x : {1, 2, 3})
        rig.connection->send(move(x));
    rig.channel->releaseAll();
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 2; }));
    EXPECT_EQ(framesIn({rig.channel->writes[1]}), std::vector<Message>{move(3)});
}

TEST(RustDeskConnectionOutbox, MovesSeparatedByAnotherMessageOrWithButtonsAreKept)
{
    Rig rig;
    rig.channel->hold = true;
    rig.connection->send(key());
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 1; }));
    rig.connection->send(move(1));
    rig.connection->send(key());
    rig.connection->send(move(2));
    rig.connection->send(MouseEvent{9, 2, 0, {}}); // a button press after a move
    rig.channel->releaseAll();
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 2; }));
    EXPECT_EQ(framesIn({rig.channel->writes[1]}),
              (std::vector<Message>{move(1), key(), move(2), MouseEvent{9, 2, 0, {}}}));
}

TEST(RustDeskConnectionOutbox, SendsNothingAfterClose)
{
    Rig rig;
    rig.connection->close(false);
    rig.connection->send(key());
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->closes == 1; }));
    EXPECT_TRUE(rig.channel->writes.empty());
}

TEST(RustDeskConnectionOutbox, CloseKeepingTheQueueWritesItAllThenClosesTheChannel)
{
    Rig rig;
    rig.channel->hold = true;
    rig.connection->send(key());
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 1; }));
    rig.connection->send(move(1));
    rig.connection->send(CursorId{5});
    rig.connection->close(false);
    rig.channel->releaseAll();
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->closes == 1; }));
    EXPECT_EQ(framesIn(rig.channel->writes), (std::vector<Message>{key(), move(1), CursorId{5}}));
}

TEST(RustDeskConnectionOutbox, CloseDroppingTheQueueWritesNoneOfIt)
{
    Rig rig;
    rig.channel->hold = true;
    rig.connection->send(key());
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 1; }));
    rig.connection->send(move(1));
    rig.connection->close(true);
    rig.channel->releaseAll();
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->closes == 1; }));
    EXPECT_EQ(rig.channel->writes.size(), 1u);
}

TEST(RustDeskConnectionOutbox, CloseWakesAParkedWriterWhichClosesTheChannel)
{
    Rig rig;
    test::EventPump pump;
    QCoreApplication::processEvents();
    rig.connection->close(true);
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->closes == 1; }));
    EXPECT_TRUE(rig.channel->writes.empty());
}

TEST(RustDeskConnectionOutbox, AnEmptyMessageGoesOutAsTheSingleByteZero)
{
    Rig rig;
    rig.connection->send(Empty{});
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->writes.size() == 1; }));
    EXPECT_EQ(rig.channel->writes[0], QByteArray(1, '\0'));
}

TEST(RustDeskConnectionOutbox, ReleasingTheConnectionDrainsTheQueueAndClosesTheChannel)
{
    Rig rig;
    rig.connection->send(key());
    rig.connection.reset();
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->closes == 1; }));
    EXPECT_EQ(framesIn(rig.channel->writes), std::vector<Message>{key()});
}

TEST(RustDeskConnectionOutbox, AFailedWriteEndsTheWriterAndClosesTheChannel)
{
    Rig rig;
    rig.channel->failWrites = true;
    rig.connection->send(key());
    ASSERT_TRUE(test::waitUntil([&] { return rig.channel->closes == 1; }));
    rig.connection->send(key());
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.channel->writes.size(), 1u);
}

TEST(RustDeskConnectionInbound, AHeaderOverTheLimitFailsAsSoonAsItsFourBytesAreIn)
{
    Rig rig;
    auto messages = rig.connection->messages();
    rig.inbound->yield(QByteArray::fromHex("070000"));
    std::optional<Result<std::optional<Message>>> got;
    // Named, so the captures outlive the coroutine.
    auto read = [&]() -> QCoro::Task<void> { got = co_await messages.next(); };
    auto task = read();
    QCoreApplication::processEvents();
    EXPECT_FALSE(got);
    rig.inbound->yield(QByteArray::fromHex("10")); // 67,108,865 stated, no payload
    ASSERT_TRUE(test::waitUntil([&] { return got.has_value(); }));
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().code, RustDeskConnection::kFrameTooLong);
}

TEST(RustDeskConnectionInbound, TheStreamEndingInsideAFrameEndsTheSequenceQuietly)
{
    Rig rig;
    auto messages = rig.connection->messages();
    QByteArray whole = *frameHeader(2) + QByteArray::fromHex("7000");
    rig.inbound->yield(whole + whole.left(2));
    rig.inbound->finish();
    auto first = test::runTask(messages.next());
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(**first, Message(CursorId{0}));
    auto end = test::runTask(messages.next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

TEST(RustDeskConnectionInbound, AnUndecodableFrameAndAStreamErrorFailTheStep)
{
    Rig rig;
    auto messages = rig.connection->messages();
    rig.inbound->yield(*frameHeader(1) + QByteArray::fromHex("1B"));
    auto bad = test::runTask(messages.next());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, RustDeskConnection::kUndecodable);

    Rig other;
    auto m2 = other.connection->messages();
    other.inbound->finish(Error(QStringLiteral("reset"), 77));
    auto failed = test::runTask(m2.next());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 77);
}

TEST(RustDeskConnectionOutbox, SendsFromAnotherThreadArriveInOrder)
{
    Rig rig;
    std::thread sender([&] {
        for (int i = 0; i < 1000; ++i)
            rig.connection->send(CursorId{uint64_t(i)});
    });
    ASSERT_TRUE(test::waitUntil([&] { return framesIn(rig.channel->writes).size() == 1000; }));
    sender.join();
    auto got = framesIn(rig.channel->writes);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(got[size_t(i)], Message(CursorId{uint64_t(i)})) << i;
}

#include "keys/AgentByteStream.h"
#include "keys/AgentChannelHandler.h"
#include "keys/AgentForwardingService.h"
#include "keys/AgentFrameDecoder.h"
#include "keys/AgentSignCoordinator.h"
#include "keys/SshWire.h"

#include "support/AsyncTest.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// An agent channel in memory: what the handler writes is kept, and the test
// plays the host by emitting `received`.
class MemoryStream : public AgentByteStream {
public:
    void write(const QByteArray &bytes) override { written += bytes; }
    void close() override
    {
        if (isClosed)
            return;
        isClosed = true;
        emit closed();
    }
    void send(const QByteArray &bytes) { emit received(bytes); }

    QList<AgentReply> replies()
    {
        QList<AgentReply> out;
        AgentFrameDecoder d;
        const auto bodies = d.feed(written);
        for (const QByteArray &body : *bodies)
            out.append(*AgentReply::parse(body));
        return out;
    }

    QByteArray written;
    bool isClosed = false;
};

// A key source with fixed answers.
class FakeSource : public AgentKeySource {
public:
    QCoro::Task<Result<QList<AgentIdentity>>> listIdentities() override
    {
        if (listError)
            co_return fail(*listError);
        // A copy: GCC 12 moves from a member named in co_return.
        co_return QList<AgentIdentity>(identities);
    }
    QCoro::Task<Result<AgentSignature>> sign(QByteArray keyBlob, QByteArray data, quint32 flags) override
    {
        ++signCalls;
        if (signError)
            co_return fail(*signError);
        if (refuse)
            co_return AgentSignature{};
        const QByteArray alg = flags & 4 ? "rsa-sha2-512" : flags & 2 ? "rsa-sha2-256" : "ssh-rsa";
        co_return AgentSignature{SshWireWriter().string(QByteArrayView(alg)).string(keyBlob + data).take()};
    }

    QList<AgentIdentity> identities{AgentIdentity{"blob-work", "work"}};
    std::optional<QString> listError;
    std::optional<QString> signError;
    bool refuse = false;
    int signCalls = 0;
};

QByteArray frame(const QByteArray &body)
{
    return SshWireWriter().string(QByteArrayView(body)).take();
}

QByteArray signFrame(const QByteArray &blob, quint32 flags = 0)
{
    return frame(AgentMessage::sign(blob, "data", flags).encode());
}

class AgentChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = std::make_shared<FakeSource>();
        coordinator = std::make_unique<AgentSignCoordinator>(false, std::chrono::seconds(60));
        coordinator->setLog([this](const QString &line) { log.append(line); });
        service = std::make_shared<AgentForwardingService>(
            source, [this](AgentSignRequest r) { return coordinator->request(std::move(r)); },
            [this](const QString &line) { log.append(line); });
        stream = std::make_unique<MemoryStream>();
        installAgentChannelHandler(stream.get(), service);
    }

    // Replies arrive through coroutines that may resume later.
    QList<AgentReply> repliesAfter(int count)
    {
        kestrow::test::waitUntil([&] { return stream->replies().size() >= count; });
        return stream->replies();
    }

    std::shared_ptr<FakeSource> source;
    std::unique_ptr<AgentSignCoordinator> coordinator;
    std::shared_ptr<AgentForwardingService> service;
    std::unique_ptr<MemoryStream> stream;
    QStringList log;
};

} // namespace

TEST_F(AgentChannel, ListsTheSourcesKeysWithTheirNames)
{
    stream->send(frame(AgentMessage::requestIdentities().encode()));
    auto replies = repliesAfter(1);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], AgentReply::fromIdentities({AgentIdentity{"blob-work", "work"}}));
}

TEST_F(AgentChannel, AnswersAFailedListingWithNoKeysAndALogLine)
{
    source->listError = "system ssh-agent unavailable (/tmp/x: closed before replying)";
    stream->send(frame(AgentMessage::requestIdentities().encode()));
    auto replies = repliesAfter(1);
    EXPECT_EQ(replies.value(0), AgentReply::fromIdentities({}));
    EXPECT_EQ(log, QStringList{"agent: listing keys failed: system ssh-agent unavailable (/tmp/x: closed before replying)"});
}

TEST_F(AgentChannel, RefusesExtensionsAndUnknownRequests)
{
    stream->send(frame(SshWireWriter().byte(27).string("query").take()) + frame("\x63"));
    auto replies = repliesAfter(2);
    EXPECT_EQ(replies, (QList<AgentReply>{AgentReply::failure(), AgentReply::failure()}));
}

TEST_F(AgentChannel, SignsAnOfferedKeyAndLogsTheAlgorithm)
{
    stream->send(signFrame("blob-work", 2));
    auto replies = repliesAfter(1);
    ASSERT_EQ(replies.value(0).kind, AgentReply::Kind::Signature);
    EXPECT_EQ(log, QStringList{"agent: signed with “work” (rsa-sha2-256)"});
}

TEST_F(AgentChannel, RefusesAKeyNotOfferedWithoutAPrompt)
{
    coordinator = std::make_unique<AgentSignCoordinator>(true, std::chrono::seconds(60));
    int prompts = 0;
    coordinator->setOnPromptChange([&](const auto &) { ++prompts; });
    stream->send(signFrame("blob-other"));
    EXPECT_EQ(repliesAfter(1).value(0), AgentReply::failure());
    EXPECT_EQ(log, QStringList{"agent: signature refused (key not offered)"});
    EXPECT_EQ(prompts, 0);

    log.clear();
    source->listError = "down";
    stream->send(signFrame("blob-work"));
    EXPECT_EQ(repliesAfter(2).value(1), AgentReply::failure());
    EXPECT_EQ(log, QStringList{"agent: signature refused (key not offered)"}) << "no listing line when signing";
}

TEST_F(AgentChannel, LogsASourceThatFailsOrRefusesToSign)
{
    source->signError = "boom";
    stream->send(signFrame("blob-work"));
    EXPECT_EQ(repliesAfter(1).value(0), AgentReply::failure());
    source->signError.reset();
    source->refuse = true;
    stream->send(signFrame("blob-work"));
    EXPECT_EQ(repliesAfter(2).value(1), AgentReply::failure());
    EXPECT_EQ(log, (QStringList{"agent: signing with “work” failed: boom",
                                "agent: the key source refused to sign with “work”"}));
}

TEST_F(AgentChannel, AUserRefusalIsLoggedOnlyByTheApproval)
{
    auto asking = std::make_unique<AgentSignCoordinator>(true, std::chrono::seconds(60));
    asking->setLog([this](const QString &line) { log.append(line); });
    std::optional<AgentSignRequest> shown;
    asking->setOnPromptChange([&](const auto &r) { if (r) shown = r; });
    coordinator = std::move(asking);

    const QByteArray data = SshWireWriter()
                                .string("session")
                                .byte(50)
                                .string("alice")
                                .string("ssh-connection")
                                .string("publickey")
                                .take();
    stream->send(frame(AgentMessage::sign("blob-work", data, 0).encode()));
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return shown.has_value(); }));
    EXPECT_EQ(*shown, (AgentSignRequest{"work", sshFingerprint("blob-work"), QString("alice")}));
    coordinator->resolve(AgentSignAnswer::Deny);
    EXPECT_EQ(repliesAfter(1).value(0), AgentReply::failure());
    EXPECT_EQ(log, QStringList{"agent: signature denied (denied)"});
    EXPECT_EQ(source->signCalls, 0);
}

TEST_F(AgentChannel, AnswersTwoRequestsOfOneBufferInOrder)
{
    stream->send(frame(AgentMessage::requestIdentities().encode()) + signFrame("blob-work", 4));
    auto replies = repliesAfter(2);
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(replies[0].kind, AgentReply::Kind::Identities);
    EXPECT_EQ(replies[1].kind, AgentReply::Kind::Signature);
}

TEST_F(AgentChannel, AnswersAnUnreadableBodyWithFailureAndStaysOpen)
{
    stream->send(frame("\x0d"));
    stream->send(frame(AgentMessage::requestIdentities().encode()));
    auto replies = repliesAfter(2);
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(replies[0], AgentReply::failure());
    EXPECT_EQ(replies[1].kind, AgentReply::Kind::Identities);
    EXPECT_FALSE(stream->isClosed);
}

TEST_F(AgentChannel, ClosesOnAnOversizedFrame)
{
    stream->send(QByteArray::fromHex("000493e0") + "x");
    EXPECT_TRUE(stream->isClosed);
    EXPECT_EQ(log, QStringList{"agent: closing a channel: tooLong(300000)"});
    EXPECT_TRUE(stream->written.isEmpty());
}

TEST_F(AgentChannel, ClosesAChannelThatPilesUpRequestsBehindAPrompt)
{
    coordinator = std::make_unique<AgentSignCoordinator>(true, std::chrono::seconds(60));
    stream->send(signFrame("blob-work"));
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return coordinator->prompt().has_value(); }));

    QByteArray pile;
    for (int i = 0; i < AgentChannelHandler::kMaxWaitingFrames; ++i)
        pile += frame(AgentMessage::requestIdentities().encode());
    stream->send(pile);
    EXPECT_FALSE(stream->isClosed) << "up to the bound, frames wait";
    stream->send(frame(AgentMessage::requestIdentities().encode()));
    EXPECT_TRUE(stream->isClosed);
    EXPECT_EQ(log, QStringList{"agent: closing a channel: too many waiting requests (65)"});

    coordinator->resolve(AgentSignAnswer::Allow);
    EXPECT_TRUE(stream->written.isEmpty()) << "nothing is written to a closed channel";
}

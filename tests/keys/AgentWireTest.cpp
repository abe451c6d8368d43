#include "keys/AgentFrameDecoder.h"
#include "keys/AgentMessage.h"
#include "keys/SshWire.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

QByteArray wireFrame(const QByteArray &body)
{
    return SshWireWriter().string(QByteArrayView(body)).take();
}

QByteArray userauthData(const QByteArray &user, const QByteArray &service, const QByteArray &method)
{
    return SshWireWriter()
        .string(QByteArray(32, '\x11'))
        .byte(50)
        .string(QByteArrayView(user))
        .string(QByteArrayView(service))
        .string(QByteArrayView(method))
        .byte(1)
        .string("ssh-ed25519")
        .take();
}

} // namespace

TEST(AgentFrameDecoder, SplitsOneFrameFedWhole)
{
    AgentFrameDecoder d;
    auto bodies = d.feed(hex("000000010b"));
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 1);
    EXPECT_EQ(bodies->first(), hex("0b"));
    EXPECT_EQ(d.bufferedSize(), 0);
}

TEST(AgentFrameDecoder, WaitsForEveryByteFedOneAtATime)
{
    AgentFrameDecoder d;
    const QByteArray bytes = hex("000000010b");
    for (int i = 0; i < 4; ++i) {
        auto bodies = d.feed(bytes.mid(i, 1));
        ASSERT_TRUE(bodies);
        EXPECT_TRUE(bodies->isEmpty());
    }
    auto bodies = d.feed(bytes.mid(4, 1));
    ASSERT_TRUE(bodies);
    EXPECT_EQ(bodies->size(), 1);
}

TEST(AgentFrameDecoder, ReturnsTwoFramesOfOneFeedInOrder)
{
    AgentFrameDecoder d;
    auto bodies = d.feed(wireFrame(hex("0b")) + wireFrame(hex("1b00000000")));
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 2);
    EXPECT_EQ(bodies->at(0), hex("0b"));
    EXPECT_EQ(bodies->at(1), hex("1b00000000"));
}

TEST(AgentFrameDecoder, AcceptsTheLargestFrameLengthAndWaits)
{
    AgentFrameDecoder d;
    auto bodies = d.feed(hex("00040000"));
    ASSERT_TRUE(bodies);
    EXPECT_TRUE(bodies->isEmpty());
}

TEST(AgentFrameDecoder, RefusesZeroAndOversizedLengthsCarryingTheLength)
{
    for (auto [header, length] : {std::pair{"00040001", 262145u}, std::pair{"00000000", 0u}}) {
        AgentFrameDecoder d;
        auto bodies = d.feed(wireFrame(hex("0b")) + hex(header));
        ASSERT_FALSE(bodies) << header;
        EXPECT_EQ(bodies.error(), AgentWireError::tooLong(length));
        EXPECT_EQ(d.bufferedSize(), 4) << "the buffer still starts with the bad length";
    }
    EXPECT_EQ(AgentWireError::tooLong(300000).text(), "tooLong(300000)");
}

TEST(AgentMessage, ParsesRequestsByType)
{
    const QByteArray blob = SshWireWriter().string("ssh-ed25519").string(QByteArray(32, 'k')).take();
    const QByteArray sign = SshWireWriter().byte(13).string(QByteArrayView(blob)).string("data").uint32(6).take();

    auto s = AgentMessage::parse(sign);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, AgentMessage::sign(blob, "data", 6));
    EXPECT_EQ(s->encode(), sign);

    auto ext = AgentMessage::parse(SshWireWriter().byte(27).string("query").raw("rest").take());
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->kind, AgentMessage::Kind::Extension);
    EXPECT_EQ(ext->extensionName, "query");

    auto other = AgentMessage::parse(hex("63"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, AgentMessage::Kind::Other);
    EXPECT_EQ(other->type, 99);

    auto ids = AgentMessage::parse(hex("0bffff"));
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->kind, AgentMessage::Kind::RequestIdentities);
    EXPECT_EQ(AgentMessage::requestIdentities().encode(), hex("0b"));
}

TEST(AgentMessage, RefusesTruncatedBodies)
{
    const QByteArray fullSign = SshWireWriter().byte(13).string("blob").string("data").uint32(2).take();
    for (const QByteArray &body : {QByteArray(), hex("1b"), fullSign.chopped(1), hex("0d"), hex("0d00000005ab")})
        EXPECT_FALSE(AgentMessage::parse(body)) << body.toHex().constData();
}

TEST(AgentReply, ParsesIdentitiesUpToTheLimit)
{
    SshWireWriter two;
    two.byte(12).uint32(5000);
    for (int i = 0; i < 2; ++i)
        two.string("blob").string("comment");
    EXPECT_FALSE(AgentReply::parse(two.bytes())) << "announcing 5000 keys but holding 2";

    SshWireWriter many;
    many.byte(12).uint32(2000);
    for (int i = 0; i < 2000; ++i)
        many.string(QByteArray::number(i)).string("c");
    auto reply = AgentReply::parse(many.bytes());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->identities.size(), 1024);
    EXPECT_EQ(reply->identities.last().blob, "1023");

    auto none = AgentReply::parse(hex("0c00000000"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, AgentReply::Kind::Identities);
    EXPECT_TRUE(none->identities.isEmpty());
}

TEST(AgentReply, ReadsOtherTypesAsFailure)
{
    for (const char *body : {"05", "06", "0e00"}) {
        auto reply = AgentReply::parse(hex(body));
        if (QByteArray(body) == "0e00") {
            EXPECT_FALSE(reply) << "a signature reply without its blob";
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, AgentReply::Kind::Failure);
    }
}

TEST(AgentReply, EncodesWholeFramesThatReadBack)
{
    EXPECT_EQ(AgentReply::failure().encodeFrame(), hex("0000000105"));
    const AgentReply ids = AgentReply::fromIdentities({AgentIdentity{"b1", "one"}, AgentIdentity{"b2", QStringLiteral("zwei · ü")}});
    const QByteArray frame = ids.encodeFrame();
    auto back = AgentReply::parse(QByteArrayView(frame).sliced(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ids);
    const AgentReply sig = AgentReply::fromSignature("sig");
    EXPECT_EQ(sig.encodeFrame(), hex("000000080e00000003") + "sig");
}

TEST(AgentSignUsername, FindsTheUserOfPublicKeyAuthenticationOnly)
{
    EXPECT_EQ(agentSignUsername(userauthData("alice", "ssh-connection", "publickey")), QString("alice"));
    EXPECT_EQ(agentSignUsername(userauthData("bob", "ssh-connection", "publickey-hostbound-v00@openssh.com")),
              QString("bob"));
    EXPECT_EQ(agentSignUsername(userauthData("", "ssh-connection", "publickey")), QString(""));
    EXPECT_EQ(agentSignUsername(userauthData("carol", "ssh-connection", "password")), std::nullopt);
    EXPECT_EQ(agentSignUsername(userauthData("dave", "ssh-userauth", "publickey")), std::nullopt);
    EXPECT_EQ(agentSignUsername("not ssh data"), std::nullopt);
}

TEST(SignatureAlgorithmText, ReadsTheLeadingNameOrAQuestionMark)
{
    EXPECT_EQ(signatureAlgorithmText(SshWireWriter().string("rsa-sha2-512").string("x").take()), "rsa-sha2-512");
    EXPECT_EQ(signatureAlgorithmText(QByteArray()), "?");
    EXPECT_EQ(signatureAlgorithmText(hex("000000ff61")), "?");
}

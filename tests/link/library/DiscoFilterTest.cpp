#include "link/library/Disco.h"
#include "link/library/PacketFilter.h"
#include "link/support/Packets.h"

#include <gtest/gtest.h>

using namespace gossway;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

// A UDP datagram with 8 bytes of payload between two addresses.
std::vector<uint8_t> udp(const std::array<uint8_t, 16> &src, const std::array<uint8_t, 16> &dst)
{
    auto p = test::ipv6Packet(src, dst, 16);
    p[44] = 0;
    p[45] = 16;
    return p;
}

std::vector<uint8_t> withBody(std::vector<uint8_t> head, size_t n, uint8_t fill = 7)
{
    head.insert(head.end(), n, fill);
    return head;
}

} // namespace

TEST(Disco, messagesSurviveSealingAndOnlyTheRightKeyOpensThem)
{
    const NodePrivate a = newNodePrivate(), b = newNodePrivate();
    const DiscoPublic aPub = discoPublicForNode(a), bPub = discoPublicForNode(b);
    disco::SharedKey ab, ba, wrong;
    ASSERT_TRUE(disco::sharedKey(discoPrivateForNode(a), bPub, ab));
    ASSERT_TRUE(disco::sharedKey(discoPrivateForNode(b), aPub, ba));
    ASSERT_TRUE(disco::sharedKey(discoPrivateForNode(newNodePrivate()), aPub, wrong));

    disco::CallMeMaybe cmm;
    cmm.endpoints = {{{10, 231, 0, 1}, 41641}, {std::vector<uint8_t>(16, 0xFD), 7}};
    const auto packet = disco::seal(aPub, ab, cmm);
    // The magic, the sender's key, a nonce and the box of 2 + 2 * 18 bytes.
    EXPECT_EQ(packet.size(), 38u + 24 + 16 + 2 + 36);
    EXPECT_TRUE(disco::looksLikeDisco(packet));
    EXPECT_EQ(disco::senderOf(packet), aPub);
    const auto opened = disco::open(ba, packet);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::get<disco::CallMeMaybe>(*opened).endpoints, cmm.endpoints);
    EXPECT_FALSE(disco::open(wrong, packet));
    auto tampered = packet;
    tampered.back() ^= 1;
    EXPECT_FALSE(disco::open(ba, tampered));

    const disco::Ping ping{disco::newTxID(), publicOf(a)};
    const auto p = disco::open(ba, disco::seal(aPub, ab, ping));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<disco::Ping>(*p).tx, ping.tx);
    EXPECT_EQ(std::get<disco::Ping>(*p).nodeKey, ping.nodeKey);
}

TEST(Disco, theDecoderRefusesMalformedMessages)
{
    const struct {
        const char *what;
        std::vector<uint8_t> plain;
        bool valid;
    } cases[] = {
        {"empty", {}, false},
        {"type only", bytes({1}), false},
        {"ping one byte short", withBody(bytes({1, 0}), 43), false},
        {"ping", withBody(bytes({1, 0}), 44), true},
        {"ping with padding", withBody(bytes({1, 0}), 100), true},
        {"ping of another version", withBody(bytes({1, 1}), 44), false},
        {"pong one byte short", withBody(bytes({2, 0}), 29), false},
        {"pong", withBody(bytes({2, 0}), 30), true},
        {"call-me-maybe, no endpoints", bytes({3, 0}), true},
        {"call-me-maybe, a part of an endpoint", withBody(bytes({3, 0}), 19), false},
        {"call-me-maybe, 64 endpoints", withBody(bytes({3, 0}), 64 * 18), true},
        {"call-me-maybe, 65 endpoints", withBody(bytes({3, 0}), 65 * 18), false},
        {"unknown type", withBody(bytes({4, 0}), 44), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(disco::decode(c.plain).has_value(), c.valid) << c.what;
    // An IPv4 endpoint travels mapped into IPv6 and comes back as 4 bytes.
    const auto pong = disco::decode(disco::encode(disco::Pong{{}, {{192, 0, 2, 1}, 80}}));
    ASSERT_TRUE(pong);
    EXPECT_EQ(std::get<disco::Pong>(*pong).source.text(), "192.0.2.1:80");
}

TEST(PacketFilter, theParserWalksExtensionHeadersAndRefusesWhatItCannotRead)
{
    const auto src = IpPrefix::parse("fd7a:115c:a1e0::2/128")->addr;
    const auto dst = IpPrefix::parse("fd7a:115c:a1e0::1/128")->addr;
    const auto syn = test::tcpSyn(src, 40000, dst, 22);
    auto s = parsePacket(syn);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proto, ProtoTCP);
    EXPECT_EQ(s->srcPort, 40000);
    EXPECT_EQ(s->dstPort, 22);
    EXPECT_EQ(s->tcpFlags, TcpSyn);

    // The same segment behind a hop-by-hop options header.
    auto hbh = syn;
    hbh[6] = 0;
    hbh.insert(hbh.begin() + 40, {6, 0, 1, 4, 0, 0, 0, 0});
    hbh[5] += 8;
    s = parsePacket(hbh);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proto, ProtoTCP);
    EXPECT_EQ(s->transportOffset, 48u);
    EXPECT_EQ(s->dstPort, 22);

    auto fragment = hbh;
    fragment[6] = 44;
    auto cut = syn;
    cut[5] = 10; // the TCP header no longer fits its declared length
    auto longer = syn;
    longer[5] = 200; // declares more than there is
    auto v4 = syn;
    v4[0] = 0x45;
    auto badUdp = test::ipv6Packet(src, dst, 8);
    badUdp[44] = 0;
    badUdp[45] = 9; // UDP length disagrees with the packet
    for (const auto *p : {&fragment, &cut, &longer, &v4, &badUdp})
        EXPECT_FALSE(parsePacket(*p));
}

TEST(PacketFilter, rulesAdmitTheirProtocolSourcesAndPortsOnlyInsideTheLocalNetworks)
{
    const IpPrefix any = *IpPrefix::parse("::/0");
    const IpPrefix own = *IpPrefix::parse("fd7a:115c:a1e0::1/128");
    const PacketFilter f({{ProtoTCP, {any}, {{own, {22, 22}}}}}, {own});
    const auto peer = IpPrefix::parse("fd7a:115c:a1e0::2/128")->addr;
    const auto other = IpPrefix::parse("fd7a:115c:a1e0::3/128")->addr;
    const struct {
        const char *what;
        std::vector<uint8_t> packet;
        bool allowed;
    } cases[] = {
        {"TCP to port 22", test::tcpSyn(peer, 1000, own.addr, 22), true},
        {"TCP to port 23", test::tcpSyn(peer, 1000, own.addr, 23), false},
        {"TCP to port 22 of another address", test::tcpSyn(peer, 1000, other, 22), false},
        {"UDP", udp(peer, own.addr), false},
    };
    for (const auto &c : cases) {
        auto s = parsePacket(c.packet);
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(f.allows(*s), c.allowed) << c.what;
    }
}

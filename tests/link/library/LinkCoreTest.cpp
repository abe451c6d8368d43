// The link's core pieces without a network: the handshake packets, the
// backend's peer answers and admissions, the link server's relay hook and
// filter, identities and allowed-key lists, and stream proxying.

#include "link/library/Admission.h"
#include "link/library/BridgeServer.h"
#include "link/library/ClientTunnel.h"
#include "link/library/EngineBackend.h"
#include "link/library/LinkClient.h"
#include "link/library/LinkServer.h"
#include "link/library/Proxy.h"
#include "link/support/Packets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

DERPRegion testRegion()
{
    DERPNode n;
    n.Name = "7a";
    n.RegionID = 7;
    n.HostName = "127.0.0.1";
    n.IPv4 = "127.0.0.1";
    n.DERPPort = 1; // nothing listens: the relay stays unreachable
    n.InsecureForTests = true;
    DERPRegion r;
    r.RegionID = 7;
    r.RegionCode = "t";
    r.Nodes = {n};
    return r;
}

std::shared_ptr<LocoBackend> serverBackend()
{
    auto lb = LocoBackend::create(newNodePrivate(), newPresharedKey());
    lb->dm.Regions[7] = testRegion();
    lb->isServer = true;
    return lb;
}

} // namespace

TEST(Meow, onlyWholePingsWithADiscoKeyParse)
{
    const NodePublic node = publicOf(newNodePrivate());
    const DiscoPublic disco = discoPublicForNode(newNodePrivate());
    auto ping = meowPingPacket(node, disco);
    ASSERT_EQ(ping.size(), 69u);
    auto parsed = ParseMeowPing(ping);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->node, node);
    EXPECT_EQ(parsed->disco, disco);

    auto longer = ping;
    longer.resize(80, 0xee);
    EXPECT_TRUE(ParseMeowPing(longer));
    auto shorter = ping;
    shorter.pop_back();
    EXPECT_FALSE(ParseMeowPing(shorter));
    auto type3 = ping;
    type3[4] = 3;
    EXPECT_FALSE(ParseMeowPing(type3));
    auto noDisco = meowPingPacket(node, DiscoPublic{});
    EXPECT_FALSE(ParseMeowPing(noDisco));
    EXPECT_EQ(meowAckPacket(), (std::vector<uint8_t>{'m', 'e', 'o', 'w', 2}));
    EXPECT_EQ(meowRefusalPacket(), (std::vector<uint8_t>{'m', 'e', 'o', 'w', 3}));
    EXPECT_TRUE(isMeowRefusal(meowRefusalPacket()));
    EXPECT_FALSE(isMeowRefusal(meowAckPacket()));
    EXPECT_FALSE(isMeowAck(meowRefusalPacket()));
}

// The status names the path the engine sends the data on. A probe goes both
// ways at once and the relay's pong may come first (a direct path with more
// delay than the relay's): that answer is no reason to say "relay".
TEST(TunnelStatus, theProbeShowsThePathTheDataTakesNotTheFirstPong)
{
    EnginePingResult viaRelay;
    viaRelay.latencySeconds = 0.002;
    viaRelay.relayRegion = 9;
    viaRelay.relayCode = "lab";
    EnginePingResult viaDirect;
    viaDirect.latencySeconds = 0.021;
    viaDirect.endpoint = "10.231.0.1:41641";
    EnginePeerStatus direct;
    direct.endpoint = "10.231.0.1:41641";
    direct.latencySeconds = 0.0205;
    EnginePeerStatus relayed;
    relayed.relayRegion = 9;
    relayed.latencySeconds = 0.003;

    struct Case {
        const char *what;
        EnginePingResult ping;
        std::optional<EnginePeerStatus> peer;
        std::string path, endpoint;
        int64_t region;
        std::string code;
        double latencyMs;
    };
    const Case cases[] = {
        {"relay pong first, data direct", viaRelay, direct, "direct", direct.endpoint, 0, "", 20.5},
        {"direct pong, data direct", viaDirect, direct, "direct", direct.endpoint, 0, "", 21.0},
        {"relay pong, data relayed", viaRelay, relayed, "derp", "", 9, "lab", 2.0},
        {"no engine status: the pong's way", viaRelay, std::nullopt, "derp", "", 9, "lab", 2.0},
    };
    for (const Case &c : cases) {
        TunnelStatus s;
        s.Path = "derp";
        applyProbe(s, c.ping, c.peer);
        EXPECT_EQ(s.Path, c.path) << c.what;
        EXPECT_EQ(s.Endpoint, c.endpoint) << c.what;
        EXPECT_EQ(s.DERPRegionID, c.region) << c.what;
        EXPECT_EQ(s.DERPRegionCode, c.code) << c.what;
        EXPECT_NEAR(s.LatencyMs, c.latencyMs, 1e-9) << c.what;
    }
}

TEST(Backend, aClientSendsEverythingToItsServerAndKnowsNoOtherPeer)
{
    auto lb = LocoBackend::create(newNodePrivate(), PresharedKey{});
    const NodePrivate server = newNodePrivate();
    lb->serverPub = publicOf(server);
    lb->serverDiscoPub = discoPublicForNode(server);
    const auto mapped = *IpPrefix::parse("64:ff9b::c000:201/128");
    EXPECT_EQ(lb->peerByIP(mapped.addr), publicOf(server));
    EXPECT_FALSE(lb->peerConfig(publicOf(newNodePrivate())));
    auto cfg = lb->peerConfig(publicOf(server));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->allowedIPs, (std::vector<IpPrefix>{hostPrefix(publicOf(server)), *IpPrefix::parse("::/0")}));
}

TEST(Backend, admitsOnlyAllowedSendersNumberedInOrderEachWithOnlyItsOwnAddress)
{
    auto lb = serverBackend();
    const NodePublic a = publicOf(newNodePrivate()), b = publicOf(newNodePrivate()), c = publicOf(newNodePrivate());
    const DiscoPublic d = discoPublicForNode(newNodePrivate());
    EXPECT_FALSE(lb->peerConfig(a));
    EXPECT_FALSE(lb->peerByIP(linkIP(a)));
    EXPECT_FALSE(lb->onMeow(a, d)); // nobody is allowed yet

    for (const auto &k : {a, b, c})
        lb->addAllowedClient(k);
    EXPECT_TRUE(lb->onMeow(a, d));
    EXPECT_TRUE(lb->onMeow(b, d));
    EXPECT_TRUE(lb->onMeow(a, d)); // acknowledged again, nothing changes
    EXPECT_TRUE(lb->onMeow(c, d));
    const auto nm = lb->networkMap();
    ASSERT_TRUE(nm);
    ASSERT_EQ(nm->peers.size(), 3u);
    const NodePublic order[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nm->peers[i].id, i + 2);
        EXPECT_EQ(nm->peers[i].name, "client" + std::to_string(i + 2) + ".gossway.");
        EXPECT_EQ(nm->peers[i].key, order[i]);
    }
    // The inner-source check: a client's packets may carry only its own address.
    EXPECT_EQ(lb->peerConfig(b)->allowedIPs, std::vector<IpPrefix>{hostPrefix(b)});
    EXPECT_EQ(lb->peerByIP(linkIP(c)), c);
    EXPECT_EQ(nm->self.allowedIPs, (std::vector<IpPrefix>{hostPrefix(lb->pub()), *IpPrefix::parse("::/0")}));
}

TEST(Backend, aKeyTakenOffTheListLeavesTheMapAndIsRefusedUntilAllowedAgain)
{
    auto lb = serverBackend();
    const NodePublic a = publicOf(newNodePrivate()), b = publicOf(newNodePrivate());
    const DiscoPublic d = discoPublicForNode(newNodePrivate());
    for (const auto &k : {a, b})
        lb->addAllowedClient(k);
    ASSERT_TRUE(lb->onMeow(a, d));
    ASSERT_TRUE(lb->onMeow(b, d));
    lb->removeAllowedClient(a);
    lb->removeAllowedClient(publicOf(newNodePrivate())); // never allowed: nothing happens
    EXPECT_FALSE(lb->isAllowed(a));
    EXPECT_FALSE(lb->peerConfig(a)) << "a handshake of the key is refused";
    EXPECT_FALSE(lb->peerByIP(linkIP(a)));
    const auto nm = lb->networkMap();
    ASSERT_TRUE(nm);
    ASSERT_EQ(nm->peers.size(), 1u);
    EXPECT_EQ(nm->peers[0].key, b);
    EXPECT_TRUE(lb->peerConfig(b));
    EXPECT_FALSE(lb->onMeow(a, d));
    lb->addAllowedClient(a);
    EXPECT_TRUE(lb->onMeow(a, d));
    EXPECT_TRUE(lb->peerConfig(a));
}

TEST(Backend, endpointsInAnotherOrderOrWithDuplicatesCountAsUnchanged)
{
    auto lb = serverBackend();
    EngineStatus st;
    st.localEndpoints = {{"10.0.0.2", 5}, {"10.0.0.1", 9}};
    lb->onEngineStatus(&st, nullptr);
    const auto first = lb->endpoints();
    EXPECT_EQ(first, (std::vector<EngineEndpoint>{{"10.0.0.1", 9}, {"10.0.0.2", 5}}));
    st.localEndpoints = {{"10.0.0.1", 9}, {"10.0.0.2", 5}, {"10.0.0.1", 9}};
    lb->onEngineStatus(&st, nullptr);
    EXPECT_EQ(lb->endpoints(), first);
    const Error e{"boom"};
    st.localEndpoints = {};
    lb->onEngineStatus(&st, &e);
    EXPECT_EQ(lb->endpoints(), first);
    lb->onEngineStatus(&st, nullptr);
    EXPECT_TRUE(lb->endpoints().empty());
    lb->close();
    lb->close();
}

TEST(LinkServer, theRelayHookTakesHandshakePacketsAndPassesTheRestOn)
{
    Server s;
    const NodePublic from = publicOf(newNodePrivate());
    const auto ping = meowPingPacket(from, discoPublicForNode(newNodePrivate()));
    const std::vector<uint8_t> ack{'m', 'e', 'o', 'w', 2};
    EXPECT_TRUE(s.onRelayPacket(7, from, ack));
    EXPECT_TRUE(s.onRelayPacket(7, from, meowRefusalPacket()));
    EXPECT_TRUE(s.onRelayPacket(7, from, ping));
    EXPECT_FALSE(s.onRelayPacket(7, from, std::vector<uint8_t>{'m', 'e', 'o'}));
    EXPECT_FALSE(s.onRelayPacket(7, from, std::vector<uint8_t>{'m', 'e', 'o', 'w'}));
    EXPECT_FALSE(s.onRelayPacket(7, from, std::span(ping).first(68)));
    EXPECT_FALSE(s.onRelayPacket(7, from, std::vector<uint8_t>{'w', 'o', 'e', 'm', 1}));
}

TEST(LinkServer, startsOnceServesOnlyItsPortAndRefusesAZeroRegion)
{
    {
        Server s;
        s.Region = testRegion();
        s.Region->RegionID = 0;
        auto r = s.Start();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("missing RegionID in {")) << r.error().message;
        EXPECT_FALSE(s.backend());
    }
    Server s;
    s.Region = testRegion();
    s.ServedTCPPorts = std::vector<PortRange>{{22, 22}};
    ASSERT_TRUE(s.Start());
    const auto f = s.buildFilter();
    ASSERT_EQ(f->rules().size(), 1u);
    EXPECT_EQ(f->rules()[0].proto, ProtoTCP);
    EXPECT_EQ(f->rules()[0].sources, std::vector<IpPrefix>{*IpPrefix::parse("::/0")});
    EXPECT_EQ(f->rules()[0].destinations,
              (std::vector<FilterDestination>{{hostPrefix(s.backend()->pub()), PortRange{22, 22}}}));
    EXPECT_EQ(f->localNets(), std::vector<IpPrefix>{hostPrefix(s.backend()->pub())});
    auto again = s.Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "gossway: Server.Start called twice");
    s.Close();
    EXPECT_EQ(s.Start().error().message, "gossway: Server.Start called twice");
}

TEST(LinkClient, aLegacyAddressFailsBeforeAnyEngineAndKeysStayPerClient)
{
    ConnInfo c;
    c.ServerPublic = publicOf(newNodePrivate());
    c.Region = {testRegion()};
    Client client;
    client.Server = addrOf(c);
    auto r = client.Ping(Context::background().withTimeout(5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "legacy gossway address lacks a separate disco key; generate a new address with an "
                                 "updated gossway server");
    EXPECT_FALSE(client.backend());
    Client other;
    EXPECT_FALSE(client.nodeKey().isZero());
    EXPECT_NE(client.nodeKey().bytes, other.nodeKey().bytes);
}

// The key chosen on first need is the one the engine runs with, and a start
// that failed and is tried again keeps it: the server sees one identity.
TEST(LinkClient, aRepeatedStartKeepsTheSameIdentity)
{
    const NodePrivate server = newNodePrivate();
    ConnInfo c;
    c.ServerPublic = publicOf(server);
    c.ServerDiscoPublic = discoPublicForNode(server);
    c.Region = {testRegion()};
    Client client;
    client.Server = addrOf(c);
    const NodePrivate chosen = client.nodeKey();
    ASSERT_FALSE(chosen.isZero());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(client.Ping(Context::background().withTimeout(300ms))) << "no relay answers";
        ASSERT_TRUE(client.backend());
        EXPECT_EQ(client.backend()->priv().bytes, chosen.bytes);
        EXPECT_EQ(client.nodeKey().bytes, chosen.bytes);
    }
    client.Close();

    Client given;
    given.Key = newNodePrivate();
    EXPECT_EQ(given.nodeKey().bytes, given.Key.bytes) << "a key set by the caller is the one used";
}

TEST(Identity, allowedKeyListsAreTrimmedDeduplicatedAndCheckedPieceByPiece)
{
    const NodePublic a = publicOf(newNodePrivate()), b = publicOf(newNodePrivate());
    auto list = parseAllowed(" " + a.text() + " , ,\t" + a.text() + ", " + b.text() + " ");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<NodePublic>{a, b}));
    EXPECT_TRUE(parseAllowed("")->empty());
    const std::string zero = "nodekey:" + std::string(64, '0');
    EXPECT_EQ(parseAllowed(a.text() + "," + zero).error().message, "invalid client key \"" + zero + "\": zero key");
    const std::string bare = a.text().substr(8);
    EXPECT_EQ(parseAllowed(bare).error().message,
              "invalid client key \"" + bare + "\": " + NodePublic::parseText(bare).error().message);
}

TEST(Identity, aServerIdentityNeedsItsKeysAndGetsItsPublicPartFromThePrivateKey)
{
    const PrivateKey id = NewPrivateKey();
    auto parsed = parseServerIdentity("  \n" + keyFileText(id) + "\n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->Public.ServerPublic, publicOf(id.Private));
    EXPECT_EQ(parsed->Public.ServerDiscoPublic, discoPublicForNode(id.Private));
    PrivateKey noPsk = id;
    noPsk.Public.PresharedKey = PresharedKey{};
    EXPECT_EQ(parseServerIdentity(keyFileText(noPsk)).error().message, "server identity has no pre-shared key");
    // A client's key file has no pre-shared key.
    EXPECT_EQ(parseServerIdentity(infoFor(newNodePrivate()).File).error().message,
              "server identity has no pre-shared key");
    EXPECT_EQ(parseServerIdentity("{\"Public\":{}}").error().message, "server identity has no private key");
    EXPECT_EQ(parseServerIdentity("[1]").error().message,
              "parsing server identity: json: cannot unmarshal array into value of type PrivateKey");
    // The short address names the region by number only.
    PrivateKey inRegion = id;
    inRegion.Public.RegionID = 3;
    auto wire = parseWire(identityAddress(inRegion));
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->i, 3);
    EXPECT_TRUE(wire->r.empty());
}

TEST(LogForms, keysAndAddressesAreShortenedForLogLines)
{
    KeyBytes k{};
    EXPECT_EQ(keyShort(k), "");
    k[0] = 0xfb;
    k[1] = 0xef;
    k[2] = 0xbe;
    k[3] = 0x01;
    EXPECT_EQ(keyShort(k), "[++++A]");
    EXPECT_EQ(shortAddr(std::string(24, 'a')), std::string(24, 'a'));
    EXPECT_EQ(shortAddr("0123456789ab-middle-part-12345678"), "0123456789ab\u202612345678");
}

TEST(LogForms, refusalLinesAreBoundedAndTheHeldBackOnesCounted)
{
    LogRateLimit limit(3, 1h);
    uint64_t held = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limit.allow(held));
        EXPECT_EQ(held, 0u);
    }
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(limit.allow(held));
    LogRateLimit quick(1, 1ms);
    EXPECT_TRUE(quick.allow(held));
    EXPECT_FALSE(quick.allow(held));
    EXPECT_FALSE(quick.allow(held));
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(quick.allow(held));
    EXPECT_EQ(held, 2u);
}

TEST(Proxy, oneSideEndingItsWritesLeavesTheOtherDirectionOpen)
{
    int left[2], right[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, left), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, right), 0);
    SocketConn a(left[1]), b(right[1]);
    SocketConn client(left[0]), server(right[0]);
    std::thread proxy([&] { ProxyConns(a, b); });

    const auto data = std::vector<uint8_t>(1 << 20, 0x5a);
    std::thread writer([&] {
        EXPECT_TRUE(client.write(data));
        client.closeWrite();
    });
    std::vector<uint8_t> got, buf(65536);
    for (;;) {
        auto n = server.read(buf);
        ASSERT_TRUE(n);
        if (*n == 0)
            break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    writer.join();
    EXPECT_EQ(got, data);
    // The way back still carries data until it ends too.
    const std::vector<uint8_t> reply{'o', 'k'};
    ASSERT_TRUE(server.write(reply));
    server.closeWrite();
    std::vector<uint8_t> back;
    for (;;) {
        auto n = client.read(buf);
        ASSERT_TRUE(n);
        if (*n == 0)
            break;
        back.insert(back.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    EXPECT_EQ(back, reply);
    proxy.join();
}

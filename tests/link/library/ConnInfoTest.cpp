#include "link/library/Cbor.h"
#include "link/library/ConnInfo.h"
#include "link/library/RegionChoice.h"

#include <gtest/gtest.h>

#include <set>

using namespace gossway;

namespace {

KeyBytes keyOf(uint8_t first)
{
    KeyBytes k;
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(first + i);
    return k;
}

ConnInfo shortInfo(int64_t region)
{
    ConnInfo c;
    c.ServerPublic.bytes = keyOf(1);
    c.ServerDiscoPublic.bytes = keyOf(40);
    c.PresharedKey.bytes = keyOf(80);
    c.RegionID = region;
    return c;
}

std::vector<uint8_t> cborOf(const Addr &addr)
{
    // Decoding through the public parser would hide what is on the wire.
    std::string body = addr.substr(2);
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        acc = acc << 6 | static_cast<uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

Addr addrFromCbor(const std::vector<uint8_t> &bytes) { return "qv" + base64UrlEncode(bytes); }

DERPNode node(std::string name, std::string host, bool stunOnly = false)
{
    DERPNode n;
    n.Name = std::move(name);
    n.HostName = std::move(host);
    n.STUNOnly = stunOnly;
    n.DERPPort = 443;
    return n;
}

TEST(LinkAddress, anAddressWithOnlyAServerKeyIsThirtySevenBytes)
{
    ConnInfo c;
    c.ServerPublic.bytes = keyOf(1);
    const Addr a = addrOf(c);
    EXPECT_EQ(cborOf(a).size(), 37u);
    EXPECT_EQ(a.size(), 52u);
    auto back = ParseAddr(a);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ServerPublic, c.ServerPublic);
    EXPECT_TRUE(back->ServerDiscoPublic.isZero());
    EXPECT_TRUE(back->PresharedKey.isZero());
}

TEST(LinkAddress, aServersShortAddressHasTheDocumentedLayout)
{
    const Addr a = addrOf(shortInfo(5));
    const auto bytes = cborOf(a);
    ASSERT_EQ(bytes.size(), 112u);
    EXPECT_EQ(a.size(), 152u);
    EXPECT_EQ(bytes[0], 0xA4);
    EXPECT_EQ(bytes[1], 0x61);
    EXPECT_EQ(bytes[2], 'p');
    EXPECT_EQ(bytes[3], 0x58);
    EXPECT_EQ(bytes[4], 0x20);
    EXPECT_EQ(bytes[109], 0x61);
    EXPECT_EQ(bytes[110], 'i');
    EXPECT_EQ(bytes[111], 0x05);

    const auto automatic = cborOf(addrOf(shortInfo(-1)));
    EXPECT_EQ(automatic.back(), 0x20);
    EXPECT_EQ(ParseAddr(addrOf(shortInfo(-1)))->RegionID, -1);
}

struct BadAddr {
    const char *name;
    std::string text;
    std::string prefix;
};

class BadAddresses : public testing::TestWithParam<BadAddr> {};

TEST_P(BadAddresses, failWithTheirMessage)
{
    auto parsed = ParseAddr(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message.starts_with(GetParam().prefix)) << parsed.error().message;
}

std::vector<uint8_t> mapWithP(size_t keyLength)
{
    cbor::Writer w;
    w.mapHeader(1);
    w.textString("p");
    w.byteString(std::vector<uint8_t>(keyLength, 7));
    return w.out;
}

std::vector<uint8_t> deeplyNested(int depth)
{
    std::vector<uint8_t> out = {0xA1, 0x61, 'z'};
    for (int i = 0; i < depth; ++i)
        out.push_back(0x81);
    out.push_back(0x00);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadAddresses,
    testing::Values(
        BadAddr{"upperCasePrefix", "QVoWE", "gossway address doesn't start with \"qv\""},
        BadAddr{"oneLetter", "q", "gossway address doesn't start with \"qv\""},
        BadAddr{"prefixAlone", "qv", "CBOR unmarshal: "},
        BadAddr{"padding", addrOf(shortInfo(5)) + "==", "base64 decode: illegal base64 data at input byte"},
        BadAddr{"shortServerKey", addrFromCbor(mapWithP(31)), "CBOR unmarshal: invalid node public key length 31"},
        BadAddr{"notAMap", addrFromCbor({0x81, 0x01}), "CBOR unmarshal: "},
        BadAddr{"trailingBytes", addrFromCbor([] { auto v = mapWithP(32); v.push_back(0); return v; }()),
                "CBOR unmarshal: cbor: 1 bytes of extraneous data"},
        BadAddr{"declaredLengthBeyondData", addrFromCbor({0xA1, 0x61, 'p', 0x5B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                "CBOR unmarshal: cbor: declared length exceeds the data"},
        BadAddr{"hugeArrayCount", addrFromCbor({0xA1, 0x61, 'r', 0x9B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                "CBOR unmarshal: cbor: declared length exceeds the data"},
        BadAddr{"nestingTooDeep", addrFromCbor(deeplyNested(40)), "CBOR unmarshal: cbor: exceeded max nested level"},
        BadAddr{"tooLong", "qv" + std::string(maxAddrLength, 'A'), "gossway address is longer than"},
        BadAddr{"nullRegion", addrFromCbor({0xA2, 0x61, 'p', 0x58, 0x20, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
                                            0x61, 'r', 0x81, 0xF6}),
                "invalid gossway address: region 0 is null"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LinkAddress, parsingNumbersRegionsByPositionAndNamesNodesByHost)
{
    ConnInfo c = shortInfo(0);
    DERPRegion first;
    first.Nodes = {node("", "a.example")};
    DERPRegion second;
    second.Nodes = {node("", "h1")};
    c.Region = {first, second};
    auto parsed = ParseAddr(addrOf(c));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->Region.size(), 2u);
    EXPECT_EQ(parsed->Region[1].RegionID, 2);
    EXPECT_EQ(parsed->Region[1].RegionCode, "2");
    EXPECT_EQ(parsed->Region[1].Nodes[0].Name, "h1");
    EXPECT_EQ(parsed->Region[1].Nodes[0].RegionID, 2);
}

TEST(LinkAddress, encodingDropsStunOnlyNodesAndNamesBesideHostNames)
{
    ConnInfo c = shortInfo(0);
    DERPRegion mixed;
    mixed.RegionID = 4;
    mixed.RegionCode = "fra";
    mixed.Nodes = {node("s1", "stun1", true), node("r1", "relay1"), node("s2", "stun2", true)};
    DERPRegion stunOnly;
    stunOnly.Nodes = {node("s3", "stun3", true)};
    DERPRegion named;
    named.Nodes = {node("only-name", "")};
    c.Region = {mixed, stunOnly, named};
    auto wire = parseWire(addrOf(c));
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->r.size(), 3u);
    ASSERT_EQ(wire->r[0]->N.size(), 1u);
    EXPECT_EQ(wire->r[0]->N[0]->h, "relay1");
    EXPECT_EQ(wire->r[0]->N[0]->n, "");
    EXPECT_EQ(wire->r[0]->i, 0);
    EXPECT_EQ(wire->r[0]->c, "");
    EXPECT_TRUE(wire->r[1]->N.empty());
    EXPECT_EQ(wire->r[2]->N[0]->n, "only-name");
}

TEST(LinkAddress, insecureRelaysAreHonouredOnlyOnThisMachine)
{
    ConnInfo c = shortInfo(0);
    DERPRegion region;
    DERPNode local = node("", "127.0.0.1");
    local.InsecureForTests = true;
    DERPNode localhost = node("", "localhost");
    localhost.IPv6 = "::1";
    localhost.InsecureForTests = true;
    DERPNode remote = node("", "relay.example.net");
    remote.InsecureForTests = true;
    DERPNode sneaky = node("", "localhost");
    sneaky.IPv4 = "192.0.2.7";
    sneaky.InsecureForTests = true;
    region.Nodes = {local, localhost, remote, sneaky};
    c.Region = {region};
    auto parsed = ParseAddr(addrOf(c));
    ASSERT_TRUE(parsed);
    const auto &nodes = parsed->Region[0].Nodes;
    EXPECT_TRUE(nodes[0].InsecureForTests);
    EXPECT_TRUE(nodes[1].InsecureForTests);
    EXPECT_FALSE(nodes[2].InsecureForTests);
    EXPECT_FALSE(nodes[3].InsecureForTests);
    // The wire record still shows what the address says.
    EXPECT_TRUE(parseWire(addrOf(c))->r[0]->N[2]->x);
}

TEST(LinkAddress, aFetchedRelayMapNeverTurnsTlsVerificationOff)
{
    const std::string json = R"({"Regions":{"1":{"RegionID":1,"Nodes":[{"Name":"1a","HostName":"127.0.0.1","InsecureForTests":true}]}}})";
    auto map = decodeDERPMap(std::span(reinterpret_cast<const uint8_t *>(json.data()), json.size()));
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->Regions.at(1).Nodes[0].InsecureForTests);
}

DERPMap mapWithRegion(int64_t id, int nodes)
{
    DERPMap map;
    DERPRegion region;
    region.RegionID = id;
    region.RegionCode = "r" + std::to_string(id);
    for (int i = 0; i < nodes; ++i)
        region.Nodes.push_back(node("", "derp" + std::to_string(i) + ".r" + std::to_string(id) + ".example"));
    map.Regions[id] = region;
    return map;
}

TEST(LinkAddress, resolvingAShortAddressKeepsTheFirstTwoNodesOfItsRegion)
{
    auto resolved = Resolve(addrOf(shortInfo(7)), Context::background(), {mapWithRegion(7, 5)});
    ASSERT_TRUE(resolved) << resolved.error().message;
    auto parsed = ParseAddr(*resolved);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->RegionID, 0);
    ASSERT_EQ(parsed->Region.size(), 1u);
    EXPECT_EQ(parsed->Region[0].RegionID, 1);
    EXPECT_EQ(parsed->Region[0].RegionCode, "1");
    ASSERT_EQ(parsed->Region[0].Nodes.size(), 2u);
    EXPECT_EQ(parsed->Region[0].Nodes[0].HostName, "derp0.r7.example");
    EXPECT_EQ(parsed->Region[0].Nodes[1].HostName, "derp1.r7.example");
    EXPECT_EQ(parsed->ServerPublic, shortInfo(7).ServerPublic);
    EXPECT_TRUE(parsed->PresharedKey.equal(shortInfo(7).PresharedKey));
}

TEST(LinkAddress, resolvingAnAddressThatCarriesARegionReturnsItUnchanged)
{
    ConnInfo c = shortInfo(0);
    DERPRegion region;
    region.Nodes = {node("", "x.example")};
    c.Region = {region};
    const Addr a = addrOf(c);
    // A source that cannot be reached proves nothing is fetched.
    auto resolved = Resolve(a, Context::background(), {DERPMapURL{"https://127.0.0.1:1/none"}});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, a);
}

TEST(LinkAddress, resolvingAMissingRegionNamesTheRegionAndTheSource)
{
    auto resolved = Resolve(addrOf(shortInfo(9)), Context::background(), {mapWithRegion(7, 1)});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message,
              "gossway address specified relay region 9 but no such region exists in the provided relay map");
}

TEST(LinkAddress, anAutomaticRegionWithoutMeasurementsTakesOneOfTheMapsRegions)
{
    // A network where no region answers.
    struct Silent final : RegionLatencyProber {
        Result<std::map<int64_t, std::chrono::nanoseconds>> measure(const Context &, const DERPMap &) override
        {
            return std::map<int64_t, std::chrono::nanoseconds>{};
        }
    };
    setRegionLatencyProberFactory([] { return std::make_unique<Silent>(); });
    struct Restore {
        ~Restore() { setRegionLatencyProberFactory(nullptr); }
    } restore;
    DERPMap map = mapWithRegion(3, 2);
    map.Regions[8] = mapWithRegion(8, 2).Regions[8];
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        auto resolved = Resolve(addrOf(shortInfo(-1)), Context::background(), {map});
        ASSERT_TRUE(resolved) << resolved.error().message;
        auto parsed = ParseAddr(*resolved);
        ASSERT_EQ(parsed->Region.size(), 1u);
        const std::string host = parsed->Region[0].Nodes[0].HostName;
        seen.insert(host.substr(host.find('.') + 1));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"r3.example", "r8.example"}));
    EXPECT_EQ(Resolve(addrOf(shortInfo(-1)), Context::background(), {DERPMap{}}).error().message,
              "failed to auto-detect any regions");
}

TEST(LinkAddress, aNullCacheOptionFailsBeforeAnythingIsFetched)
{
    auto resolved = Resolve(addrOf(shortInfo(7)), Context::background(), {std::shared_ptr<DERPMapCache>()});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, "unknown Expand option type <nil>");
}

} // namespace

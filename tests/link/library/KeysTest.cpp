#include "link/library/ConnInfo.h"
#include "link/library/PrivateKey.h"

#include <gtest/gtest.h>

using namespace gossway;

namespace {

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ParseCase {
    const char *name;
    std::string text;
    std::string error; // empty: accepted
};

class PrivateKeyParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(PrivateKeyParsing, givesTheDocumentedResult)
{
    const auto &c = GetParam();
    auto key = parsePrivate(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ(key->text(), "privkey:" + hex64);
    } else {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PrivateKeyParsing,
    testing::Values(
        ParseCase{"trailingLineFeed", "privkey:" + hex64 + "\n", ""},
        ParseCase{"leadingBlanks", "   privkey:" + hex64, ""},
        ParseCase{"upperCaseDigits", "privkey:0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", ""},
        ParseCase{"sixtyThreeDigits", "privkey:" + hex64.substr(1),
                  "parsing private key: key hex has the wrong size, got 63 want 64"},
        ParseCase{"nodeKeyText", "nodekey:" + hex64,
                  "parsing private key: key hex string doesn't have expected type prefix privkey:"},
        ParseCase{"badDigit", "privkey:" + hex64.substr(0, 63) + "g", "parsing private key: invalid hex character in key"},
        ParseCase{"zeroKey", "privkey:" + std::string(64, '0'), "private key is zero"},
        ParseCase{"empty", "", "empty private key"},
        ParseCase{"blanks", "  \t\n ", "empty private key"},
        ParseCase{"fileWithoutPrivate", "{\"Public\":{}}", "key file has no \"Private\" field"},
        ParseCase{"fileWithUnknownMember", "{\"Private\":\"privkey:" + hex64 + "\",\"Extra\":1}", ""},
        ParseCase{"fileWithBadPresharedKey",
                  "{\"Private\":\"privkey:" + hex64 + "\",\"Public\":{\"PresharedKey\":\"psk:12\"}}",
                  "parsing key file: invalid WireGuard pre-shared key \"psk:12\""},
        ParseCase{"fileNotJson", "{nope", "parsing key file: invalid JSON"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LinkKeys, aKeyFileCarriesTheKeysATabIndentAndZeroPresharedKey)
{
    const NodePrivate key = *NodePrivate::parseText("privkey:" + hex64);
    const KeyInfo info = infoFor(key);
    const std::string expected = "{\n\t\"Private\": \"privkey:" + hex64 + "\",\n\t\"Public\": {\n\t\t\"ServerPublic\": \""
                                 + info.Public + "\",\n\t\t\"ServerDiscoPublic\": \"" + info.Disco
                                 + "\",\n\t\t\"PresharedKey\": \"psk:" + std::string(64, '0') + "\"\n\t}\n}\n";
    EXPECT_EQ(info.File, expected);
    EXPECT_EQ(parsePrivate(info.File)->text(), info.Private);
}

TEST(LinkKeys, thePublicKeyIsTheX25519OfTheRfc7748Vector)
{
    // RFC 7748 section 6.1: Alice's private and public keys.
    auto key = NodePrivate::parseText("privkey:77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    ASSERT_TRUE(key);
    EXPECT_EQ(publicOf(*key).text(), "nodekey:8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(LinkKeys, theDiscoKeyDerivationIsStableAndDiffersPerNodeKey)
{
    const NodePrivate a = newNodePrivate();
    const NodePrivate b = newNodePrivate();
    EXPECT_EQ(discoPublicForNode(a), discoPublicForNode(a));
    EXPECT_NE(discoPublicForNode(a), discoPublicForNode(b));
    const KeyBytes d = discoPrivateForNode(a);
    EXPECT_EQ(d[0] & 0x07, 0);
    EXPECT_EQ(d[31] & 0xC0, 0x40);
}

TEST(LinkKeys, theDiscoKeyMatchesAnAnswerWorkedOutApart)
{
    // Worked out in Python, apart from this code: d = hmac.new(node, label,
    // hashlib.sha256).digest(), clamped (d[0] &= 0xF8; d[31] &= 0x7F; d[31] |= 0x40),
    // and its public key from the cryptography package's X25519 (checked
    // against a plain RFC 7748 ladder), for the node key of RFC 7748's Alice.
    const auto node = NodePrivate::parseText("privkey:77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    ASSERT_TRUE(node);
    const std::string label = "gossway disco key from node key version 1";
    ASSERT_EQ(label.size(), 41u);
    EXPECT_EQ(discoKeyLabel, label);

    const KeyBytes d = discoPrivateForNode(*node);
    EXPECT_EQ(NodePrivate{d}.text(), "privkey:f80a43b33225c5ef27be8d70e9d72b2198b53a330b877904efa14ed859797c5f");
    EXPECT_EQ(discoPublicForNode(*node).text(),
              "discokey:4d4c0ace82cf70a291d283d164d029fd9aada99442317d696d02602fc30f437f");
    EXPECT_EQ(infoFor(*node).Disco, "discokey:4d4c0ace82cf70a291d283d164d029fd9aada99442317d696d02602fc30f437f");
}

TEST(LinkKeys, newKeysAreClampedAndPresharedKeysNeverZero)
{
    const PrivateKey key = NewPrivateKey();
    EXPECT_EQ(key.Private.bytes[0] & 0x07, 0);
    EXPECT_EQ(key.Private.bytes[31] & 0xC0, 0x40);
    EXPECT_FALSE(key.Public.PresharedKey.isZero());
    EXPECT_EQ(key.Public.ServerDiscoPublic, discoPublicForNode(key.Private));
    EXPECT_EQ(key.Public.RegionID, 0);
}

TEST(LinkKeys, binaryFormsTakeExactlyThirtyTwoBytes)
{
    const std::vector<uint8_t> bytes31(31, 1), bytes32(32, 1), bytes33(33, 1);
    EXPECT_TRUE(NodePublic::fromBinary(bytes32));
    EXPECT_EQ(NodePublic::fromBinary(bytes31).error().message, "invalid node public key length 31, want 32");
    EXPECT_EQ(NodePublic::fromBinary(bytes33).error().message, "invalid node public key length 33, want 32");
    EXPECT_EQ(DiscoPublic::fromBinary(bytes31).error().message, "invalid disco public key length 31, want 32");
    EXPECT_EQ(PresharedKey::fromBinary(bytes33).error().message,
              "invalid WireGuard pre-shared key length 33, want 32");
}

TEST(LinkKeys, presharedKeyTextsAreCheckedAsAWhole)
{
    EXPECT_TRUE(PresharedKey::parseText("psk:" + hex64));
    EXPECT_EQ(PresharedKey::parseText("psk:" + hex64 + "0").error().message,
              "invalid WireGuard pre-shared key \"psk:" + hex64 + "0\"");
    const auto bad = PresharedKey::parseText("psk:" + hex64.substr(0, 63) + "z");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("invalid WireGuard pre-shared key: "));
}

TEST(LinkKeys, theLinkIpHoldsTheFirstTenKeyBytes)
{
    NodePublic key;
    for (size_t i = 0; i < 32; ++i)
        key.bytes[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(linkIPText(key), "fd7a:115c:a1e0:102:304:506:708:90a");
    EXPECT_EQ(pfxOf(linkIPText(key)), "fd7a:115c:a1e0:102:304:506:708:90a/128");
    EXPECT_EQ(pfxOf("10.1.2.3"), "10.1.2.3/32");
    EXPECT_EQ(pfxOf("fe80::1%eth0"), "fe80::1/128");
    EXPECT_EQ(pfxOf("nonsense"), "");
}

} // namespace

#include "link/library/ConnInfo.h"
#include "link/library/Destination.h"
#include "link/library/DnsMessage.h"

#include "support/LocalDnsServer.h"

#include <gtest/gtest.h>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

Addr sampleAddr()
{
    ConnInfo c;
    for (size_t i = 0; i < 32; ++i)
        c.ServerPublic.bytes[i] = static_cast<uint8_t>(i + 1);
    c.RegionID = 3;
    return addrOf(c);
}

struct ClassifyCase {
    const char *name;
    std::string text;
    int kind;           // 1, 2 or 0 for an error
    std::string error;
};

class Classification : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, givesTheKindOrTheMessage)
{
    const auto &c = GetParam();
    auto kind = classifyAddr(c.text);
    if (c.kind) {
        ASSERT_TRUE(kind) << kind.error().message;
        EXPECT_EQ(static_cast<int>(*kind), c.kind);
    } else {
        ASSERT_FALSE(kind);
        EXPECT_EQ(kind.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Classification,
    testing::Values(
        ClassifyCase{"addressWithBlanks", "  " + sampleAddr() + "\n", 1, ""},
        ClassifyCase{"dnsName", "gw.example.com", 2, ""},
        ClassifyCase{"trailingDot", "example.com.", 2, ""},
        ClassifyCase{"noDot", "localhost", 0, "\"localhost\" is neither a valid gossway address nor a DNS name"},
        ClassifyCase{"emptyLabel", "a..b", 0, "invalid DNS name \"a..b\": name contains an empty label"},
        ClassifyCase{"leadingHyphen", "-a.b", 0,
                     "invalid DNS name \"-a.b\": name contains a label beginning or ending with a hyphen"},
        ClassifyCase{"underscore", "a_b.c", 0, "invalid DNS name \"a_b.c\": name contains invalid character '_'"},
        ClassifyCase{"addressAsLabel", sampleAddr() + ".example.com", 0,
                     "argument contains a valid gossway address as a DNS label; refusing DNS lookup"},
        ClassifyCase{"longLabel", std::string(64, 'a') + ".com", 0,
                     "invalid DNS name \"" + std::string(64, 'a') + ".com\": name contains a label longer than 63 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DnsNames, twoHundredFiftyThreeBytesPassAndOneMoreFails)
{
    const std::string label(63, 'a');
    const std::string name253 = label + "." + label + "." + label + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(validateDNSName(name253));
    EXPECT_EQ(validateDNSName(name253 + "b").error().message, "name is longer than 253 bytes");
}

TEST(DnsNames, thePerTryTimeOutIsHalfTheTimeLeftWithinOneToFiveSeconds)
{
    EXPECT_EQ(perTryTimeoutSeconds(5000ms), 2);
    EXPECT_EQ(perTryTimeoutSeconds(20000ms), 5);
    EXPECT_EQ(perTryTimeoutSeconds(1500ms), 1);
    EXPECT_EQ(perTryTimeoutSeconds(0ms), 1);
    EXPECT_EQ(perTryTimeoutSeconds(std::nullopt), 5);
}

std::vector<uint8_t> header(uint8_t rcode, uint16_t questions, uint16_t answers)
{
    return {0x12, 0x34, 0x81, static_cast<uint8_t>(0x80 | rcode), 0, static_cast<uint8_t>(questions), 0,
            static_cast<uint8_t>(answers), 0, 0, 0, 0};
}

std::vector<uint8_t> question()
{
    return {2, 'g', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 16, 0, 1};
}

std::vector<uint8_t> record(uint16_t type, std::vector<uint8_t> rdata, std::vector<uint8_t> name = {0xC0, 0x0C})
{
    std::vector<uint8_t> out = name;
    const uint8_t rest[] = {0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(rdata.size() >> 8),
                            static_cast<uint8_t>(rdata.size())};
    out.insert(out.end(), std::begin(rest), std::end(rest));
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> txt(std::initializer_list<std::string> strings)
{
    std::vector<uint8_t> out;
    for (const auto &s : strings) {
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

struct AnswerCase {
    const char *name;
    std::vector<uint8_t> message;
    std::vector<std::string> strings;
    std::string error;
};

class DnsAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(DnsAnswers, parseToTheirStringsOrFail)
{
    const auto &c = GetParam();
    auto r = parseTXTResponse(c.message);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.strings);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DnsAnswers,
    testing::Values(
        AnswerCase{"splitStringsJoin", concat({header(0, 1, 2), question(), record(1, {1, 2, 3, 4}),
                                              record(16, txt({"gossway=", "abc"}))}),
                   {"gossway=abc"}, ""},
        AnswerCase{"twoRecordsInOrder", concat({header(0, 1, 2), question(), record(16, txt({"one"})), record(16, txt({"two"}))}),
                   {"one", "two"}, ""},
        AnswerCase{"nameError", concat({header(3, 1, 0), question()}), {}, "DNS server answered RCodeNameError"},
        AnswerCase{"otherCode", concat({header(9, 1, 0), question()}), {}, "DNS server answered 9"},
        AnswerCase{"noTxt", concat({header(0, 1, 1), question(), record(1, {1, 2, 3, 4})}), {}, "no TXT record"},
        AnswerCase{"shortHeader", {0x12, 0x34, 0x81}, {}, "malformed DNS response: "},
        AnswerCase{"pointerToItself", concat({header(0, 1, 0), {0xC0, 0x0C, 0, 16, 0, 1}}), {}, "malformed DNS response: "},
        AnswerCase{"pointerLoopInAnswer",
                   concat({header(0, 1, 1), question(), record(16, txt({"x"}), {0xC0, 0x1C})}), {},
                   "malformed DNS response: "},
        AnswerCase{"stringPastRecord", concat({header(0, 1, 1), question(), record(16, {5, 'a'})}), {},
                   "malformed DNS response: "},
        AnswerCase{"rdataPastMessage", concat({header(0, 1, 1), question(), {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 0x10, 0}}),
                   {}, "malformed DNS response: "},
        AnswerCase{"moreAnswersThanPresent", concat({header(0, 1, 3), question(), record(16, txt({"x"}))}), {},
                   "malformed DNS response: "}),
    [](const auto &info) { return std::string(info.param.name); });

// Look-ups through the system resolver, sent to a DNS server of the test's own.
class TxtLookup : public testing::Test {
protected:
    TxtLookup() { setNameserverForTests("127.0.0.1", dns.port()); }
    ~TxtLookup() override { setNameserverForTests("", 0); }

    Result<std::string> resolve(const std::string &name, std::chrono::milliseconds timeout = 5s)
    {
        return resolveDestination(Context::background().withTimeout(timeout), name);
    }

    LocalDnsServer dns;
};

TEST_F(TxtLookup, theFirstRecordWithThePrefixGivesTheAddress)
{
    dns.set("gw.example.test", {DnsAnswer::Kind::Records, {{"v=spf1 -all"}, {" gossway=", sampleAddr() + " "}}});
    auto addr = resolve("gw.example.test.");
    ASSERT_TRUE(addr) << addr.error().message;
    EXPECT_EQ(*addr, sampleAddr());
}

TEST_F(TxtLookup, anInvalidAddressInTheFirstMatchingRecordFails)
{
    dns.set("bad.example.test", {DnsAnswer::Kind::Records, {{"gossway=qvnope!"}, {"gossway=" + sampleAddr()}}});
    auto addr = resolve("bad.example.test");
    ASSERT_FALSE(addr);
    EXPECT_TRUE(addr.error().message.starts_with(
        "TXT record of \"bad.example.test\" holds an invalid gossway address: base64 decode: "))
        << addr.error().message;
}

TEST_F(TxtLookup, recordsWithoutThePrefixGiveTheNoRecordMessage)
{
    dns.set("plain.example.test", {DnsAnswer::Kind::Records, {{"hello"}}});
    EXPECT_EQ(resolve("plain.example.test").error().message,
              "no \"gossway=\" TXT record found for \"plain.example.test\"");
}

TEST_F(TxtLookup, aNameWithoutTxtRecordsOrUnknownNamesFailWithTheResolversWords)
{
    dns.set("empty.example.test", {DnsAnswer::Kind::Records, {}});
    EXPECT_EQ(resolve("empty.example.test").error().message,
              "looking up TXT record for \"empty.example.test\": no TXT record");
    EXPECT_EQ(resolve("missing.example.test").error().message,
              "looking up TXT record for \"missing.example.test\": no such host");
}

TEST_F(TxtLookup, aSilentServerEndsAtTheCallersDeadline)
{
    dns.set("slow.example.test", {DnsAnswer::Kind::Silent, {}});
    const auto started = std::chrono::steady_clock::now();
    auto addr = resolve("slow.example.test", 300ms);
    ASSERT_FALSE(addr);
    EXPECT_EQ(addr.error().message, "looking up TXT record for \"slow.example.test\": context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

} // namespace

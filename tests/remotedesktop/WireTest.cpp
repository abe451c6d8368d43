#include "remotedesktop/Wire.h"

#include <gtest/gtest.h>

using namespace kestrow::RustDesk;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

QByteArray framed(const QByteArray &payload)
{
    QByteArray out = *frameHeader(payload.size());
    return out + payload;
}

} // namespace

TEST(RustDeskFrameHeader, IsWrittenInTheShortestFormForEachBoundaryLength)
{
    struct Row {
        qint64 length;
        const char *hex;
    } rows[] = {
        {0, "00"},           {63, "FC"},          {64, "0101"},          {16383, "FDFF"},
        {16384, "020001"},   {4194303, "FEFFFF"}, {4194304, "03000001"}, {1073741823, "FFFFFFFF"},
    };
    for (const auto &r : rows) {
        auto h = frameHeader(r.length);
        ASSERT_TRUE(h) << r.length;
        EXPECT_EQ(h->toHex().toUpper(), QByteArray(r.hex)) << r.length;
    }
}

TEST(RustDeskFrameHeader, RefusesNegativeAndOverlongLengthsNamingThem)
{
    for (qint64 length : {qint64(1073741824), qint64(-1)}) {
        auto h = frameHeader(length);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().length, length);
    }
}

TEST(RustDeskFrameDecoder, AcceptsExactlyTheLimitAndRefusesOneMoreOnceTheHeaderIsIn)
{
    FrameDecoder atLimit(67108864);
    atLimit.append(*frameHeader(67108864));
    auto r = atLimit.next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()); // waits for the payload

    FrameDecoder over(67108864);
    QByteArray header = *frameHeader(67108865);
    ASSERT_EQ(header.size(), 4);
    over.append(header.left(3));
    ASSERT_TRUE(over.next());
    over.append(header.mid(3));
    auto refused = over.next();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().length, 67108865);
    // The header stays: a second call fails alike.
    EXPECT_FALSE(over.next());
}

TEST(RustDeskFrameDecoder, ReadsALongerHeaderThanNeededLikeTheShortOne)
{
    for (const char *h : {"17000000", "14"}) {
        FrameDecoder d(1 << 20);
        d.append(hex(h) + QByteArray("abcde"));
        auto r = d.next();
        ASSERT_TRUE(r && r->has_value()) << h;
        EXPECT_EQ(**r, QByteArray("abcde"));
    }
}

TEST(RustDeskFrameDecoder, GivesTheSameFramesWhetherBytesComeAtOnceOrOneByOne)
{
    QByteArray stream = framed("first") + framed(QByteArray(300, 'x')) + framed("") + framed("last");
    std::vector<QByteArray> expected = {"first", QByteArray(300, 'x'), "", "last"};

    FrameDecoder whole(1 << 20);
    whole.append(stream);
    std::vector<QByteArray> got;
    while (auto r = whole.next()) {
        if (!r->has_value())
            break;
        got.push_back(**r);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(whole.bufferSize(), 0);

    FrameDecoder bytewise(1 << 20);
    got.clear();
    for (char c : stream) {
        bytewise.append(&c, 1);
        while (auto r = bytewise.next()) {
            if (!r->has_value())
                break;
            got.push_back(**r);
        }
    }
    EXPECT_EQ(got, expected);
}

TEST(RustDeskFrameDecoder, ReturnsTheFirstOfOneAndAHalfFramesThenTheSecondWhenItCompletes)
{
    QByteArray two = framed("one") + framed("two");
    FrameDecoder d(1 << 20);
    d.append(two.left(two.size() - 2));
    EXPECT_EQ(**d.next(), QByteArray("one"));
    EXPECT_FALSE(d.next()->has_value());
    d.append(two.right(2));
    EXPECT_EQ(**d.next(), QByteArray("two"));
    EXPECT_EQ(d.bufferSize(), 0);
}

TEST(RustDeskFrameDecoder, KeepsNoMoreConsumedBytesThanUnconsumedAfterAnAppend)
{
    FrameDecoder d(1 << 20);
    QByteArray f = framed(QByteArray(100, 'a'));
    d.append(f + f.left(10));
    ASSERT_TRUE(d.next()->has_value());
    d.append(f.mid(10));
    EXPECT_EQ(d.bufferSize(), f.size());
    ASSERT_TRUE(d.next()->has_value());
}

TEST(ProtoWire, ReadsVarintsAndRefusesBrokenOnes)
{
    struct Row {
        const char *hex;
        std::optional<uint64_t> value;
        ProtoWireError::Kind error;
    } rows[] = {
        {"00", 0, {}},
        {"ac02", 300, {}},
        {"ffffffffffffffffff01", 0xffffffffffffffffULL, {}},
        {"80808080808080808001", 0x8000000000000000ULL, {}},
        {"ffffffffffffffffff02", std::nullopt, ProtoWireError::Kind::malformedVarint},
        {"ffffffffffffffffff81", std::nullopt, ProtoWireError::Kind::malformedVarint},
        {"ffffff", std::nullopt, ProtoWireError::Kind::truncated},
        {"", std::nullopt, ProtoWireError::Kind::truncated},
        {"8000", 0, {}}, // longer than needed is accepted
    };
    for (const auto &r : rows) {
        QByteArray b = hex(r.hex);
        ProtoReader reader(b);
        auto v = reader.readVarint();
        if (r.value) {
            ASSERT_TRUE(v) << r.hex;
            EXPECT_EQ(*v, *r.value) << r.hex;
            EXPECT_TRUE(reader.atEnd());
        } else {
            ASSERT_FALSE(v) << r.hex;
            EXPECT_EQ(v.error().kind, r.error) << r.hex;
        }
    }
}

TEST(ProtoWire, WritesVarintsThatReadBack)
{
    for (uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, 0xffffffffULL, 0xffffffffffffffffULL}) {
        QByteArray b;
        writeVarint(b, v);
        ProtoReader r(b);
        EXPECT_EQ(*r.readVarint(), v);
    }
    QByteArray max;
    writeVarint(max, ~0ULL);
    EXPECT_EQ(max.size(), 10);
}

TEST(ProtoWire, SkipsTheFourValueFormsAndRefusesGroupsAndUnknownWireTypes)
{
    struct Row {
        int wireType;
        const char *hex;
        bool ok;
        ProtoWireError error;
    } rows[] = {
        {0, "ac02", true, {}},
        {1, "0102030405060708", true, {}},
        {2, "03616263", true, {}},
        {5, "01020304", true, {}},
        {1, "01020304050607", false, ProtoWireError::truncated()},
        {5, "010203", false, ProtoWireError::truncated()},
        {2, "05616263", false, ProtoWireError::truncated()},
        {2, "ffffffffffffffffff01", false, ProtoWireError::truncated()},
        {3, "", false, ProtoWireError::unsupported(3)},
        {4, "", false, ProtoWireError::unsupported(4)},
        {6, "", false, ProtoWireError::unsupported(6)},
        {7, "", false, ProtoWireError::unsupported(7)},
    };
    for (const auto &r : rows) {
        QByteArray b = hex(r.hex);
        ProtoReader reader(b);
        auto s = reader.skipField(r.wireType);
        EXPECT_EQ(bool(s), r.ok) << r.wireType << " " << r.hex;
        if (r.ok) {
            EXPECT_TRUE(reader.atEnd());
        } else if (!s) {
            EXPECT_EQ(s.error(), r.error);
        }
    }
}

TEST(ProtoWire, RefusesTextThatIsNotUtf8)
{
    for (const char *h : {"01ff", "02c0af", "03eda080", "04f4908080"}) {
        QByteArray b = hex(h);
        ProtoReader r(b);
        auto t = r.readText();
        ASSERT_FALSE(t) << h;
        EXPECT_EQ(t.error(), ProtoWireError::badText());
    }
    QByteArray ok = hex("04f09f9880");
    ProtoReader r(ok);
    EXPECT_EQ(*r.readText(), QString::fromUtf8("\xf0\x9f\x98\x80"));
}

TEST(ProtoWire, WritesPackedInt32RunsSignExtendedAndNothingForAnEmptyList)
{
    QByteArray empty;
    writePackedInt32(empty, 4, {});
    EXPECT_TRUE(empty.isEmpty());
    QByteArray minusOne;
    writePackedInt32(minusOne, 4, {-1});
    EXPECT_EQ(minusOne.toHex().toUpper(), QByteArray("220AFFFFFFFFFFFFFFFFFF01"));
}

TEST(ProtoWire, ReadsPackedRunsAndSingleValuesKeepingTheLow32Bits)
{
    QByteArray run = hex("0401" "5a" "1d" "00"); // length 4: 1, 90, 29, 0
    ProtoReader r(run);
    std::vector<int32_t> out;
    ASSERT_TRUE(r.readPackedInt32(2, out));
    EXPECT_EQ(out, (std::vector<int32_t>{1, 90, 29, 0}));
    QByteArray cut = hex("0201" "80");
    ProtoReader c(cut);
    auto s = c.readPackedInt32(2, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ProtoWireError::truncated());
    QByteArray big = hex("8780808010"); // 2^32 + 7
    ProtoReader b(big);
    std::vector<int32_t> one;
    ASSERT_TRUE(b.readPackedInt32(0, one));
    EXPECT_EQ(one, std::vector<int32_t>{7});
}

TEST(ProtoWire, ZigzagMapsSignedValuesBothWays)
{
    struct Row {
        int32_t n;
        uint32_t z;
    } rows[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2147483647, 4294967294u}, {-2147483647 - 1, 4294967295u}};
    for (const auto &r : rows) {
        EXPECT_EQ(zigzag32(r.n), r.z);
        EXPECT_EQ(unzigzag32(r.z), r.n);
    }
    QByteArray b;
    writeVarint(b, zigzag32(-2147483647 - 1));
    EXPECT_EQ(b.size(), 5);
}

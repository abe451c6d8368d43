#include "VideoClips.h"
#include "remotedesktop/VideoDecoder.h"

#include <QColor>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::RustDesk;
using K = RemoteVideoDecoder::OutcomeKind;
using O = RemoteVideoDecoder::Outcome;

namespace {

QByteArray hex(const char *t) { return QByteArray::fromHex(QByteArray(t)); }

// Hand-made NAL units: enough for the framing rules, not for a picture.
const QByteArray kSps = hex("6742c01e");
const QByteArray kPps = hex("68ce3c80");
const QByteArray kIdr = hex("6588840021");
const QByteArray kSlice = hex("419a0212");
QByteArray annexB(std::initializer_list<QByteArray> units)
{
    QByteArray out;
    for (const auto &u : units)
        out += QByteArray("\x00\x00\x00\x01", 4) + u;
    return out;
}

struct Clip {
    std::vector<QByteArray> frames;
    std::vector<QColor> colours; // the colour each frame shows
};

// Red, lime and blue, three frames each, as a host would send them.
std::optional<Clip> makeClip(const QString &dir, test::ClipCodec codec)
{
    Clip clip;
    for (auto [name, colour] : {std::pair{"red", QColor(255, 0, 0)}, {"lime", QColor(0, 255, 0)},
                                {"blue", QColor(0, 0, 255)}}) {
        auto bytes = test::solidClip(dir, codec, QString::fromLatin1(name), 3);
        if (!bytes)
            return std::nullopt;
        std::vector<QByteArray> frames;
        switch (codec) {
        case test::ClipCodec::h264: frames = test::accessUnits(*bytes, '\x09'); break;
        case test::ClipCodec::hevc: frames = test::accessUnits(*bytes, '\x46'); break;
        case test::ClipCodec::vp9: frames = test::ivfFrames(*bytes); break;
        }
        if (frames.size() != 3)
            return std::nullopt;
        for (auto &f : frames) {
            clip.frames.push_back(f);
            clip.colours.push_back(colour);
        }
    }
    return clip;
}

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 && std::abs(a.blue() - b.blue()) <= 12;
}

} // namespace

TEST(RemoteVideoUnits, AnnexBAndLengthPrefixedSplitting)
{
    auto units = splitAnnexB(hex("ff 000001 67aa 0000 000001 68bb 00000001 65cc00"));
    EXPECT_EQ(units, (std::vector<QByteArray>{hex("67aa"), hex("68bb"), hex("65cc00")}));
    EXPECT_TRUE(hasAnnexBStartCode(hex("00000167")));
    EXPECT_FALSE(hasAnnexBStartCode(hex("000001")));
    EXPECT_EQ(*splitLengthPrefixed(hex("00000002 67aa 00000001 68")), (std::vector<QByteArray>{hex("67aa"), hex("68")}));
    EXPECT_EQ(splitLengthPrefixed(QByteArray())->size(), 0u);
    for (const char *bad : {"00000000", "00000005 67aa", "00000001 68 0000", "000001"})
        EXPECT_FALSE(splitLengthPrefixed(hex(bad))) << bad;
}

TEST(RemoteVideoDecoderRules, FramesThatCannotStartASessionAskForAKeyFrame)
{
    RemoteVideoDecoder d;
    EXPECT_EQ(d.decodeH26x(annexB({kSlice}), false, false), O::of(K::needKeyFrame));
    // Parameter sets alone, no session yet.
    EXPECT_EQ(d.decodeH26x(annexB({kSps, kPps}), false, false), O::of(K::needKeyFrame));
    // Two bytes left over after the last unit.
    EXPECT_EQ(d.decodeH26x(hex("00000002 6742 0000"), false, false), O::failed(VideoCodec::h264));
    EXPECT_EQ(d.decodeH26x(QByteArray(), true, true), O::failed(VideoCodec::h265));
    // A key frame without the sets it needs.
    RemoteVideoDecoder fresh;
    EXPECT_EQ(fresh.decodeH26x(annexB({kIdr}), true, false), O::of(K::needKeyFrame));
}

TEST(RemoteVideoDecoderRules, VP9KeyFrameHeaderGivesItsConfiguration)
{
    // Marker 2, profile 0, show_existing 0, key frame, show 1, error_res 0,
    // sync code, colour space 2 (BT.709), limited range, 1919 and 1079.
    // Bits: 10 0 0 0 0 1 0 | 49 83 42 | 010 0 | 0000011101111111 | 0000010000110111
    QByteArray frame = hex("82 49 83 42 40 77 F0 43 70 00");
    auto h = parseVP9FrameHeader(frame);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->keyFrame);
    EXPECT_EQ(h->width, 1920);
    EXPECT_EQ(h->height, 1080);
    EXPECT_EQ(vp9CodecConfiguration(*h).toHex(' ').toUpper(), QByteArray("01 00 00 00 00 00 82 01 01 01 00 00"));
    EXPECT_FALSE(parseVP9FrameHeader(hex("02 49 83 42")));  // no frame marker
    EXPECT_FALSE(parseVP9FrameHeader(hex("82 49 83 43 40"))); // wrong sync code
    EXPECT_FALSE(parseVP9FrameHeader(QByteArray()));
    auto inter = parseVP9FrameHeader(hex("86"));
    ASSERT_TRUE(inter);
    EXPECT_FALSE(inter->keyFrame);
}

class RemoteVideoClips : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
    }
    QTemporaryDir dir;
};

TEST_P(RemoteVideoClips, SolidColourClipsDecodeToPicturesOfTheirColours)
{
    const std::string form = GetParam();
    auto codec = form == "vp9" ? test::ClipCodec::vp9 : form == "hevc" ? test::ClipCodec::hevc : test::ClipCodec::h264;
    auto clip = makeClip(dir.path(), codec);
    ASSERT_TRUE(clip);
    RemoteVideoDecoder d;
    std::vector<QColor> seen;
    d.onFrame = [&](const QImage &image) {
        ASSERT_EQ(image.size(), QSize(160, 128));
        seen.push_back(image.pixelColor(80, 64));
    };
    for (size_t i = 0; i < clip->frames.size(); ++i) {
        QByteArray data = clip->frames[i];
        if (form == "h264-length-prefixed")
            data = test::lengthPrefixed(data);
        auto o = codec == test::ClipCodec::vp9 ? d.decodeVP9(data) : d.decodeH26x(data, i % 3 == 0, codec == test::ClipCodec::hevc);
        EXPECT_EQ(o, O::of(K::decoded)) << form << " frame " << i;
    }
    ASSERT_EQ(seen.size(), clip->colours.size());
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(near(seen[i], clip->colours[i]))
            << form << " frame " << i << ": " << seen[i].name().toStdString() << " not "
            << clip->colours[i].name().toStdString();
    // The same parameter sets at every key frame: one session throughout.
    EXPECT_EQ(d.sessionsMade(), 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, RemoteVideoClips, ::testing::Values("h264", "h264-length-prefixed", "hevc", "vp9"));

TEST_F(RemoteVideoClips, StoredParameterSetsServeAKeyFrameThatCarriesNone)
{
    auto clip = makeClip(dir.path(), test::ClipCodec::h264);
    ASSERT_TRUE(clip);
    // Split the first access unit into its parameter sets and the rest.
    auto units = splitAnnexB(clip->frames[0]);
    QByteArray sets, picture;
    for (const auto &u : units) {
        int type = u[0] & 0x1f;
        ((type == 7 || type == 8) ? sets : picture) += QByteArray("\x00\x00\x00\x01", 4) + u;
    }
    RemoteVideoDecoder d;
    int pictures = 0;
    d.onFrame = [&](const QImage &) { ++pictures; };
    EXPECT_EQ(d.decodeH26x(sets, false, false), O::of(K::needKeyFrame));
    EXPECT_EQ(d.decodeH26x(picture, false, false), O::of(K::decoded));
    // With a session, a frame of parameter sets only shows nothing.
    EXPECT_EQ(d.decodeH26x(sets, false, false), O::of(K::skipped));
    // A display change drops the stored sets: the same key frame now waits.
    d.reset(false);
    EXPECT_EQ(d.decodeH26x(picture, false, false), O::of(K::needKeyFrame));
}

TEST_F(RemoteVideoClips, CorruptUnitsAskForAKeyFrameAtMostOnceASecond)
{
    auto clip = makeClip(dir.path(), test::ClipCodec::h264);
    ASSERT_TRUE(clip);
    auto now = std::chrono::steady_clock::time_point{};
    RemoteVideoStream stream{RefreshLimiter([&] { return now; })};
    auto frame = [&](QByteArray data, bool key) {
        return stream.handle(VideoFrame{VideoCodec::h264, {EncodedFrame{std::move(data), key, 0}}, 0});
    };
    auto firstGood = frame(clip->frames[0], true);
    ASSERT_EQ(firstGood.outcomes, std::vector<O>{O::of(K::decoded)});
    EXPECT_FALSE(firstGood.refreshDisplay);

    // A slice whose body is garbage: the decoder refuses it and waits for a key frame.
    QByteArray corrupt = clip->frames[1];
    for (qsizetype i = corrupt.size() / 2; i < corrupt.size(); ++i)
        corrupt[i] = char(0xff ^ (i * 37));
    std::vector<std::optional<int32_t>> refreshes;
    for (int ms : {0, 300, 999, 1000, 1500, 2100}) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5) + std::chrono::milliseconds(ms);
        auto r = frame(ms == 0 ? corrupt : clip->frames[2], false);
        ASSERT_EQ(r.outcomes.size(), 1u);
        EXPECT_NE(r.outcomes[0].kind, K::decoded) << ms;
        refreshes.push_back(r.refreshDisplay);
    }
    EXPECT_EQ(refreshes, (std::vector<std::optional<int32_t>>{0, std::nullopt, std::nullopt, 0, std::nullopt, 0}));
    // The next key frame brings the pictures back without a refresh.
    auto back = frame(clip->frames[3], true);
    EXPECT_EQ(back.outcomes, std::vector<O>{O::of(K::decoded)});
    EXPECT_FALSE(back.refreshDisplay);
}

TEST_F(RemoteVideoClips, HevcIsOfferedOnlyWhenItDecodesInRealTimeOrASettingSaysSo)
{
    auto clip = makeClip(dir.path(), test::ClipCodec::hevc);
    ASSERT_TRUE(clip);
    // A CPU clock that advances a fixed step per reading: the measurement
    // sees exactly that much time for all nine frames.
    auto stepClock = [](std::chrono::milliseconds step) {
        auto t = std::make_shared<std::chrono::nanoseconds>(0);
        return [t, step] { return *t += step; };
    };
    EXPECT_TRUE(decodesInRealTime(clip->frames, 30, stepClock(std::chrono::milliseconds(100))));   // 11 ms a frame
    EXPECT_FALSE(decodesInRealTime(clip->frames, 30, stepClock(std::chrono::milliseconds(900))));  // 100 ms a frame
    EXPECT_FALSE(decodesInRealTime({}, 30));

    EXPECT_EQ(offeredDecoding(true, {}).h265, 1);
    EXPECT_EQ(offeredDecoding(false, [] { return true; }).h265, 0);
    auto d = offeredDecoding(std::nullopt, [] { return false; });
    EXPECT_EQ(d.h264, 1);
    EXPECT_EQ(d.vp9, 1);
    EXPECT_EQ(d.h265, 0);
    EXPECT_EQ(d.prefer, 0);
    // Measured once per process: a later call keeps the first answer.
    EXPECT_EQ(offeredDecoding(std::nullopt, [] { return true; }).h265, 0);
}

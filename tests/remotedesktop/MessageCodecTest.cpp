#include "remotedesktop/Messages.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cmath>
#include <gtest/gtest.h>

using namespace kestrow::RustDesk;

namespace {

QByteArray codecHex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }
QString upperHex(const QByteArray &b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

// protoc's own reading of bytes, without any schema: what a stock protobuf
// parser makes of them. Empty optional when protoc is missing.
std::optional<std::pair<int, QString>> protocDecodeRaw(const QByteArray &bytes)
{
    if (QStandardPaths::findExecutable(QStringLiteral("protoc")).isEmpty())
        return std::nullopt;
    QProcess p;
    p.start(QStringLiteral("protoc"), {QStringLiteral("--decode_raw")});
    p.waitForStarted();
    p.write(bytes);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
}

// protoc run with the schema of these messages (messages.proto beside this
// test): `--decode` reads bytes by name and type, `--encode` writes the text
// form back. Empty optional when protoc is missing.
std::optional<std::pair<int, QByteArray>> protocWithSchema(const QString &mode, const QByteArray &input)
{
    if (QStandardPaths::findExecutable(QStringLiteral("protoc")).isEmpty())
        return std::nullopt;
    QProcess p;
    p.start(QStringLiteral("protoc"), {QStringLiteral("--proto_path=") + QStringLiteral(KESTROW_REMOTEDESKTOP_TEST_DIR),
                                       mode + QStringLiteral("=kestrow.test.Message"), QStringLiteral("messages.proto")});
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return std::make_pair(p.exitCode(), p.readAllStandardOutput());
}

OptionMessage fullOption()
{
    OptionMessage o;
    o.imageQuality = 2;
    o.showRemoteCursor = BoolOption::yes;
    o.disableAudio = BoolOption::yes;
    o.disableClipboard = BoolOption::no;
    o.supportedDecoding = SupportedDecoding{1, 1, 0, 0, 0, 0};
    return o;
}

PeerInfo samplePeer()
{
    PeerInfo p;
    p.username = QStringLiteral("ann");
    p.hostname = QStringLiteral("box");
    p.platform = QStringLiteral("Linux");
    p.displays = {DisplayInfo{0, 0, 1920, 1080, QStringLiteral("eDP-1"), true, false, 1.0},
                  DisplayInfo{-1920, -5, 1280, 1024, QString::fromUtf8("Ecran \xc3\xa9"), false, true, 2.0}};
    p.currentDisplay = 1;
    p.version = QStringLiteral("1.3.0");
    return p;
}

struct Kind {
    const char *name;
    Message message;
    int topField; // the frame's one top-level field, as protoc must see it
};

std::vector<Kind> everyKind()
{
    LoginRequest login;
    login.username = QStringLiteral("user");
    login.password = QByteArray(32, '\x9c');
    login.myId = QStringLiteral("k-12");
    login.myName = QStringLiteral("laptop");
    login.option = fullOption();
    login.sessionId = 0xfedcba9876543210ULL;
    login.version = QStringLiteral("1.3.0");
    login.myPlatform = QStringLiteral("Linux");

    VideoFrame video;
    video.codec = VideoCodec::h265;
    video.frames = {EncodedFrame{QByteArray("\x00\x00\x00\x01\x40\x01", 6), true, 7},
                    EncodedFrame{QByteArray("\x02\x01", 2), false, -3}, EncodedFrame{}};
    video.display = 2;

    CursorData cursor{0xffffffffffffffffULL, -4, 9, 16, 16, QByteArray("\x28\xb5\x2f\xfd", 4)};
    KeyEvent key{true, false, Key(ControlKey::returnKey), {ControlKey::shift, ControlKey::ctrlAltDel}, 1};

    return {
        {"test delay", TestDelay{1700000000123, true, 4294967295u, 5}, 5},
        {"video frame", video, 6},
        {"video frame vp9", VideoFrame{VideoCodec::vp9, {EncodedFrame{QByteArray("\x82\x49\x83", 3), true, 0}}, 0}, 6},
        {"video frame h264", VideoFrame{VideoCodec::h264, {}, 0}, 6},
        {"video frame vp8", VideoFrame{VideoCodec::vp8, {EncodedFrame{QByteArray("x"), false, 1}}, 1}, 6},
        {"video frame av1", VideoFrame{VideoCodec::av1, {EncodedFrame{QByteArray("y"), true, 2}}, 0}, 6},
        {"login request", login, 7},
        {"login request without option", LoginRequest{QStringLiteral("u"), {}, {}, {}, std::nullopt, true, 1, {}, {}}, 7},
        {"login response error", LoginResponse{LoginError{QStringLiteral("Wrong Password")}}, 8},
        {"login response peer", LoginResponse{samplePeer()}, 8},
        {"hash", Hash{QStringLiteral("salt"), QStringLiteral("challenge")}, 9},
        {"mouse event", MouseEvent{17, -2147483647 - 1, 2147483647, {ControlKey::alt, ControlKey::meta}}, 10},
        {"cursor data", cursor, 12},
        {"cursor position", CursorPosition{-1, 1}, 13},
        {"cursor id", CursorId{0}, 14},
        {"cursor id max", CursorId{0xffffffffffffffffULL}, 14},
        {"key event control", key, 15},
        {"key event chr", KeyEvent{false, true, Key(Chr{0xE05B}), {}, 1}, 15},
        {"key event unicode", KeyEvent{true, false, Key(Unicode{0x1F600}), {ControlKey::capsLock}, 0}, 15},
        {"key event seq", KeyEvent{false, false, Key(Seq{QString::fromUtf8("h\xc3\xa9llo")}), {}, 0}, 15},
        {"key event without key", KeyEvent{true, false, std::nullopt, {}, -1}, 15},
        {"misc switch display", Misc{SwitchDisplay{1, -1920, 0, 1920, 1080, true}}, 19},
        {"misc permission", Misc{PermissionInfo{0, true}}, 19},
        {"misc option", Misc{fullOption()}, 19},
        {"misc close reason", Misc{CloseReason{QStringLiteral("Closed by Kestrow")}}, 19},
        {"misc refresh video", Misc{RefreshVideo{true}}, 19},
        {"misc refresh video false", Misc{RefreshVideo{false}}, 19},
        {"misc capture displays", Misc{CaptureDisplays{{0, 2, -1}}}, 19},
        {"misc capture no displays", Misc{CaptureDisplays{}}, 19},
        {"misc refresh video display", Misc{RefreshVideoDisplay{3}}, 19},
        {"message box", MessageBox{QStringLiteral("error"), QStringLiteral("Title"), QStringLiteral("Text")}, 21},
        {"peer info", samplePeer(), 25},
        {"auth2fa", Auth2FA{QStringLiteral("123456")}, 27},
        {"auth2fa empty", Auth2FA{}, 27},
    };
}

} // namespace

TEST(RustDeskMessages, WorkedExamplesEncodeByteExact)
{
    struct Row {
        const char *name;
        Message message;
        const char *hex;
    } rows[] = {
        {"key event return", KeyEvent{true, false, Key(ControlKey::returnKey), {}, 0}, "7A 04 08 01 18 1B"},
        {"mouse move", MouseEvent{0, 10, -1, {}}, "52 04 10 14 18 01"},
        {"refresh display 0", Misc{RefreshVideoDisplay{0}}, "9A 01 03 F8 01 00"},
        {"capture [1]", Misc{CaptureDisplays{{1}}}, "9A 01 06 F2 01 03 1A 01 01"},
        {"cursor id 0", CursorId{0}, "70 00"},
        {"test delay zero", TestDelay{}, "2A 00"},
        {"login error empty", LoginResponse{LoginError{}}, "42 02 0A 00"},
        {"h264 no frames", VideoFrame{VideoCodec::h264, {}, 0}, "32 02 52 00"},
        {"no codec two frames", VideoFrame{std::nullopt, {EncodedFrame{"a"}, EncodedFrame{"b"}}, 0}, "32 00"},
        {"login option defaults", LoginRequest{{}, {}, {}, {}, OptionMessage{}, false, 0, {}, {}}, "3A 02 32 00"},
        {"login no option", LoginRequest{}, "3A 00"},
        {"mask -1", MouseEvent{-1, 0, 0, {}}, "52 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"modifiers shift ctrlaltdel", KeyEvent{false, false, std::nullopt, {ControlKey::shift, ControlKey::ctrlAltDel}, 0},
         "7A 04 42 02 1D 64"},
        {"misc other", Misc{Other{0}}, "9A 01 00"},
        {"other", Other{99}, ""},
        {"empty", Empty{}, ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(upperHex(r.message.encode()), QString::fromLatin1(r.hex)) << r.name;
}

TEST(RustDeskMessages, DisplayScaleIsLeftOutAtZeroAndWrittenLittleEndianOtherwise)
{
    for (double z : {0.0, -0.0}) {
        PeerInfo p;
        p.displays = {DisplayInfo{}};
        p.displays[0].scale = z;
        EXPECT_EQ(upperHex(Message(p).encode()), QStringLiteral("CA 01 02 22 00"));
    }
    PeerInfo p;
    p.displays = {DisplayInfo{}};
    p.displays[0].scale = 2.0;
    EXPECT_TRUE(upperHex(Message(p).encode()).endsWith(QStringLiteral("49 00 00 00 00 00 00 00 40")));
}

TEST(RustDeskMessages, EveryKindComesBackEqualFromItsEncoding)
{
    for (const auto &k : everyKind()) {
        auto decoded = Message::decode(k.message.encode());
        ASSERT_TRUE(decoded) << k.name;
        EXPECT_TRUE(*decoded == k.message) << k.name;
    }
}

TEST(RustDeskMessages, RoundTripsThatCannotComeBackEqual)
{
    EXPECT_EQ(*Message::decode(Message(Other{42}).encode()), Message(Empty{}));
    EXPECT_EQ(*Message::decode(Message(Empty{}).encode()), Message(Empty{}));
    EXPECT_EQ(*Message::decode(Message(Misc{Other{17}}).encode()), Message(Misc{Other{0}}));
    auto noCodec = Message::decode(Message(VideoFrame{std::nullopt, {EncodedFrame{"a"}}, 3}).encode());
    EXPECT_EQ(*noCodec, Message(VideoFrame{std::nullopt, {}, 3}));

    PeerInfo p;
    p.displays = {DisplayInfo{}, DisplayInfo{}};
    p.displays[0].scale = -0.0;
    p.displays[1].scale = std::nan("");
    auto back = Message::decode(Message(p).encode());
    ASSERT_TRUE(back);
    const auto &d = back->get<PeerInfo>()->displays;
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].scale, 0.0);
    EXPECT_FALSE(std::signbit(d[0].scale));
    EXPECT_TRUE(std::isnan(d[1].scale));
}

TEST(RustDeskMessages, ProtocReadsEveryEncodingAsTheSameTopLevelField)
{
    if (!protocDecodeRaw(QByteArray()))
        GTEST_SKIP() << "protoc is not installed";
    for (const auto &k : everyKind()) {
        auto r = protocDecodeRaw(k.message.encode());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, 0) << k.name;
        // One top-level field: its number opens the output and no other
        // line starts at the left margin.
        QStringList top;
        for (const auto &line : r->second.split(u'\n', Qt::SkipEmptyParts))
            if (!line.startsWith(u' ') && !line.startsWith(u'}'))
                top << line;
        ASSERT_EQ(top.size(), 1) << k.name << "\n" << r->second.toStdString();
        EXPECT_TRUE(top[0].startsWith(QString::number(k.topField) + u':')
                    || top[0].startsWith(QString::number(k.topField) + u' '))
            << k.name << ": " << top[0].toStdString();
    }
}

// Read with the schema, every encoding holds only fields the schema knows,
// with the wire type it gives them (protoc prints anything else as a bare
// field number), and writing protoc's reading back gives the same bytes: no
// field is lost, added or carried in another form.
TEST(RustDeskMessages, ProtocReadsEveryEncodingWithTheSchemaAndWritesItBackByteForByte)
{
    if (!protocWithSchema(QStringLiteral("--decode"), QByteArray()))
        GTEST_SKIP() << "protoc is not installed";
    static const QRegularExpression unknownField(QStringLiteral("^\\s*\\d+\\s*[:{]"), QRegularExpression::MultilineOption);
    for (const auto &k : everyKind()) {
        SCOPED_TRACE(k.name);
        const QByteArray bytes = k.message.encode();
        auto text = protocWithSchema(QStringLiteral("--decode"), bytes);
        ASSERT_TRUE(text);
        ASSERT_EQ(text->first, 0);
        const QString printed = QString::fromUtf8(text->second);
        EXPECT_FALSE(unknownField.match(printed).hasMatch()) << printed.toStdString();
        auto back = protocWithSchema(QStringLiteral("--encode"), text->second);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->first, 0);
        EXPECT_EQ(upperHex(back->second), upperHex(bytes)) << printed.toStdString();
    }
}

// Named fields, as the schema reads them, hold the values the messages were made with.
TEST(RustDeskMessages, ProtocReadsTheFieldsByNameWithTheirValues)
{
    if (!protocWithSchema(QStringLiteral("--decode"), QByteArray()))
        GTEST_SKIP() << "protoc is not installed";
    const auto kinds = everyKind();
    const auto find = [&](const char *name) {
        for (const auto &k : kinds)
            if (std::string(k.name) == name)
                return k.message;
        ADD_FAILURE() << name;
        return Message(Empty{});
    };
    struct Row {
        const char *kind;
        std::vector<const char *> lines; // each appears in protoc's reading
    } rows[] = {
        {"login request", {"login_request {", "username: \"user\"", "my_id: \"k-12\"", "my_name: \"laptop\"",
                           "session_id: 18364758544493064720", "version: \"1.3.0\"", "my_platform: \"Linux\"",
                           "image_quality: 2", "show_remote_cursor: 2", "ability_vp9: 1", "ability_h264: 1"}},
        {"video frame", {"video_frame {", "h265s {", "key: true", "pts: 7", "pts: -3", "display: 2"}},
        {"mouse event", {"mouse_event {", "mask: 17", "x: -2147483648", "y: 2147483647"}},
        {"cursor data", {"cursor_data {", "id: 18446744073709551615", "hotx: -4", "hoty: 9", "width: 16"}},
        {"key event seq", {"key_event {", "seq: \"h\\303\\251llo\""}},
        {"key event unicode", {"down: true", "unicode: 128512"}},
        {"peer info", {"peer_info {", "hostname: \"box\"", "x: -1920", "y: -5", "scale: 2", "current_display: 1"}},
        {"misc switch display", {"misc {", "switch_display {", "x: -1920", "cursor_embedded: true"}},
        {"misc capture displays", {"capture_displays {", "set: 0", "set: 2", "set: -1"}},
        {"message box", {"message_box {", "msgtype: \"error\"", "title: \"Title\"", "text: \"Text\""}},
        {"auth2fa", {"auth_2fa {", "code: \"123456\""}},
        {"cursor id max", {"cursor_id: 18446744073709551615"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kind);
        auto text = protocWithSchema(QStringLiteral("--decode"), find(r.kind).encode());
        ASSERT_TRUE(text);
        ASSERT_EQ(text->first, 0);
        QStringList printed;
        for (const QByteArray &line : text->second.split('\n'))
            printed << QString::fromUtf8(line).trimmed();
        for (const char *line : r.lines)
            EXPECT_TRUE(printed.contains(QString::fromUtf8(line))) << line << "\n" << text->second.toStdString();
    }
}

TEST(RustDeskMessages, ProtocPrintsTheWorkedExamplesFieldForField)
{
    if (!protocDecodeRaw(QByteArray()))
        GTEST_SKIP() << "protoc is not installed";
    struct Row {
        Message message;
        const char *expected;
    } rows[] = {
        {KeyEvent{true, false, Key(ControlKey::returnKey), {}, 0}, "15 {\n  1: 1\n  3: 27\n}\n"},
        {MouseEvent{0, 10, -1, {}}, "10 {\n  2: 20\n  3: 1\n}\n"},
        {Misc{RefreshVideoDisplay{0}}, "19 {\n  31: 0\n}\n"},
        {CursorId{0}, "14: 0\n"},
        {MouseEvent{-1, 0, 0, {}}, "10 {\n  1: 18446744073709551615\n}\n"},
        {TestDelay{1700000000123, true, 4294967295u, 0}, "5 {\n  1: 1700000000123\n  2: 1\n  3: 4294967295\n}\n"},
        {Hash{QStringLiteral("s"), QStringLiteral("c")}, "9 {\n  1: \"s\"\n  2: \"c\"\n}\n"},
        {CursorPosition{-1, 1}, "13 {\n  1: 1\n  2: 2\n}\n"},
    };
    for (const auto &r : rows) {
        auto out = protocDecodeRaw(r.message.encode());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->first, 0);
        EXPECT_EQ(out->second.toStdString(), std::string(r.expected));
    }
}

TEST(RustDeskMessages, DecodeEdgeCases)
{
    using K = ProtoWireError::Kind;
    struct Row {
        const char *name;
        const char *hex;
        std::optional<Message> expected; // none: a failure of kind `error`
        ProtoWireError error = {};
    } rows[] = {
        {"empty payload", "", Empty{}},
        {"field 3 varint", "18 05", Other{3}},
        {"hash then unknown", "4A 00 18 01", Other{3}},
        {"unknown then hash", "18 01 4A 02 0A 00", Hash{}},
        {"cursor id max", "70 FF FF FF FF FF FF FF FF FF 01", CursorId{0xffffffffffffffffULL}},
        {"cursor id length-delimited", "72 00", Other{14}},
        {"wire type 3 at top", "1B", std::nullopt, ProtoWireError::unsupported(3)},
        {"wire type 3 in a nested body, unknown field", "4A 01 1B", std::nullopt, ProtoWireError::unsupported(3)},
        {"tenth byte 2", "70 FF FF FF FF FF FF FF FF FF 02", std::nullopt, ProtoWireError::malformed()},
        {"length beyond bytes left", "4A 05 0A 00", std::nullopt, ProtoWireError::truncated()},
        {"nested varint cut by its field", "52 02 08 80 18 01", std::nullopt, ProtoWireError::truncated()},
        {"text FF", "4A 03 0A 01 FF", std::nullopt, ProtoWireError::badText()},
        {"broken first message replaced later", "4A 02 0A 01 52 00", std::nullopt, ProtoWireError::truncated()},
        {"unknown length-delimited garbage", "1A 03 FF FF FF", Other{3}},
        {"auth2fa as varint", "D8 01 05", Other{27}},
        {"auth2fa unknown fields only", "DA 01 02 10 01", Auth2FA{}},
        {"auth2fa last code wins", "DA 01 06 0A 01 61 0A 01 62", Auth2FA{QStringLiteral("b")}},
        {"mask -5 ten bytes", "52 0B 08 FB FF FF FF FF FF FF FF FF 01", MouseEvent{-5, 0, 0, {}}},
        {"last delay 2^32+7", "2A 06 18 87 80 80 80 10", TestDelay{0, false, 7, 0}},
        {"zigzag 0", "6A 02 08 00", CursorPosition{0, 0}},
        {"zigzag 1", "6A 02 08 01", CursorPosition{-1, 0}},
        {"zigzag 2", "6A 02 08 02", CursorPosition{1, 0}},
        {"zigzag 4294967294", "6A 06 08 FE FF FF FF 0F", CursorPosition{2147483647, 0}},
        {"zigzag 4294967295", "6A 06 08 FF FF FF FF 0F", CursorPosition{-2147483647 - 1, 0}},
        {"show cursor 2", "9A 01 04 3A 02 18 02", Misc{OptionMessage{0, BoolOption::yes, {}, {}, {}}}},
        {"show cursor 1", "9A 01 04 3A 02 18 01", Misc{OptionMessage{0, BoolOption::no, {}, {}, {}}}},
        {"show cursor 0", "9A 01 04 3A 02 18 00", Misc{OptionMessage{}}},
        {"show cursor 3", "9A 01 04 3A 02 18 03", Misc{OptionMessage{}}},
        {"show cursor 2^32+2", "9A 01 08 3A 06 18 82 80 80 80 10", Misc{OptionMessage{0, BoolOption::yes, {}, {}, {}}}},
        {"key control then unicode", "7A 04 18 1D 28 61", KeyEvent{false, false, Key(Unicode{97}), {}, 0}},
        {"key control 90", "7A 02 18 5A", KeyEvent{false, false, Key(ControlKey::unknown), {}, 0}},
        {"key control 100", "7A 02 18 64", KeyEvent{false, false, Key(ControlKey::ctrlAltDel), {}, 0}},
        {"mouse modifiers packed and single", "52 07 22 03 01 5A 1D 20 04",
         MouseEvent{0, 0, 0, {ControlKey::alt, ControlKey::shift, ControlKey::control}}},
        {"mouse modifiers as fixed32", "52 09 25 01 02 03 04 08 01 10 02", MouseEvent{1, 1, 0, {}}},
        {"h264 then vp9 lists", "32 0C 52 04 0A 02 0A 00 32 04 0A 02 0A 00",
         VideoFrame{VideoCodec::vp9, {EncodedFrame{}}, 0}},
        {"video display only", "32 02 70 03", VideoFrame{std::nullopt, {}, 3}},
        {"login response empty", "42 00", LoginResponse{LoginError{}}},
        {"login response peer then error", "42 05 12 00 0A 01 78", LoginResponse{LoginError{QStringLiteral("x")}}},
        {"misc empty", "9A 01 00", Misc{Other{0}}},
        {"misc refresh video length-delimited", "9A 01 02 52 00", Misc{Other{10}}},
        {"misc two capture fields", "9A 01 0B F2 01 03 1A 01 01 F2 01 02 18 02", Misc{CaptureDisplays{{2}}}},
        {"misc capture several entries", "9A 01 07 F2 01 04 18 01 18 02", Misc{CaptureDisplays{{1, 2}}}},
        {"display scale as varint", "CA 01 06 22 04 48 01 18 05",
         PeerInfo{{}, {}, {}, {DisplayInfo{0, 0, 5, 0, {}, false, false, 0.0}}, 0, {}}},
        {"field number 0", "00 00", Other{0}},
        {"huge field number", "F8 FF FF FF FF FF FF FF FF 01 00", Other{0x1fffffffffffffffULL}},
    };
    (void)K::truncated;
    for (const auto &r : rows) {
        auto got = Message::decode(codecHex(r.hex));
        if (r.expected) {
            ASSERT_TRUE(got) << r.name;
            EXPECT_TRUE(*got == *r.expected) << r.name;
        } else {
            ASSERT_FALSE(got) << r.name;
            EXPECT_EQ(got.error().wire, r.error) << r.name;
        }
    }
}

TEST(RustDeskMessages, EnumerationsAreBuiltOnlyFromTheirOwnValues)
{
    for (int64_t n : {80, 99, 102, -1})
        EXPECT_FALSE(controlKeyFromNumber(n)) << n;
    EXPECT_EQ(controlKeyFromNumber(100), ControlKey::ctrlAltDel);
    EXPECT_EQ(number(ControlKey::f10), 10);
    EXPECT_EQ(number(ControlKey::f2), 13);
    EXPECT_EQ(number(ControlKey::power), 79);
    EXPECT_FALSE(boolOptionFromNumber(3));
    EXPECT_FALSE(boolOptionFromNumber(-1));
    EXPECT_FALSE(videoCodecFromRaw("h264"));
    EXPECT_EQ(videoCodecFromRaw("H264"), VideoCodec::h264);
}

TEST(RustDeskMessages, KeyEventsDifferingOnlyInModeOrModifierOrderAreNotEqual)
{
    KeyEvent a{true, false, Key(Chr{1}), {ControlKey::shift, ControlKey::alt}, 0};
    KeyEvent b = a;
    b.mode = 1;
    KeyEvent c = a;
    std::swap(c.modifiers[0], c.modifiers[1]);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == c);
}

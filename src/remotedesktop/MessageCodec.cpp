// The RustDesk message encoder and decoder, by hand, for the messages of
// Messages.h. Encoding leaves defaults out and always writes the chosen member
// of a one-of; decoding is strict about the wire format and lenient about
// content (unknown fields, other wire types and repeats never fail).

#include "remotedesktop/Messages.h"

#include <bit>
#include <cstring>

namespace kestrow::RustDesk {

std::optional<ControlKey> controlKeyFromNumber(int64_t number)
{
    uint64_t n = uint64_t(number);
    if (n <= 79 || n == 100 || n == 101)
        return ControlKey(int32_t(n));
    return std::nullopt;
}

std::optional<BoolOption> boolOptionFromNumber(int64_t number)
{
    if (number >= 0 && number <= 2)
        return BoolOption(int32_t(number));
    return std::nullopt;
}

std::string_view rawValue(VideoCodec codec)
{
    switch (codec) {
    case VideoCodec::vp9: return "VP9";
    case VideoCodec::h264: return "H264";
    case VideoCodec::h265: return "H265";
    case VideoCodec::vp8: return "VP8";
    case VideoCodec::av1: return "AV1";
    }
    return {};
}

std::optional<VideoCodec> videoCodecFromRaw(std::string_view raw)
{
    for (auto c : {VideoCodec::vp9, VideoCodec::h264, VideoCodec::h265, VideoCodec::vp8, VideoCodec::av1})
        if (rawValue(c) == raw)
            return c;
    return std::nullopt;
}

int frameListField(VideoCodec codec)
{
    switch (codec) {
    case VideoCodec::vp9: return 6;
    case VideoCodec::h264: return 10;
    case VideoCodec::h265: return 11;
    case VideoCodec::vp8: return 12;
    case VideoCodec::av1: return 13;
    }
    return 0;
}

namespace {

// ---------------------------------------------------------------- encoding

void putVarintField(QByteArray &o, int field, uint64_t v)
{
    writeKey(o, field, 0);
    writeVarint(o, v);
}
// int32 and enumeration numbers: sign-extended, left out at 0.
void putInt32(QByteArray &o, int field, int32_t v)
{
    if (v != 0)
        putVarintField(o, field, uint64_t(int64_t(v)));
}
void putUInt32(QByteArray &o, int field, uint32_t v)
{
    if (v != 0)
        putVarintField(o, field, v);
}
void putInt64(QByteArray &o, int field, int64_t v)
{
    if (v != 0)
        putVarintField(o, field, uint64_t(v));
}
void putUInt64(QByteArray &o, int field, uint64_t v)
{
    if (v != 0)
        putVarintField(o, field, v);
}
void putSInt32(QByteArray &o, int field, int32_t v)
{
    if (v != 0)
        putVarintField(o, field, zigzag32(v));
}
void putBool(QByteArray &o, int field, bool v)
{
    if (v)
        putVarintField(o, field, 1);
}
void putLen(QByteArray &o, int field, const char *data, qsizetype size)
{
    writeKey(o, field, 2);
    writeVarint(o, uint64_t(size));
    o.append(data, size);
}
void putBytesAlways(QByteArray &o, int field, const QByteArray &b) { putLen(o, field, b.constData(), b.size()); }
void putTextAlways(QByteArray &o, int field, const QString &s) { putBytesAlways(o, field, s.toUtf8()); }
void putBytes(QByteArray &o, int field, const QByteArray &b)
{
    if (!b.isEmpty())
        putBytesAlways(o, field, b);
}
void putText(QByteArray &o, int field, const QString &s)
{
    if (!s.isEmpty())
        putTextAlways(o, field, s);
}
void putDouble(QByteArray &o, int field, double v)
{
    if (v == 0.0) // negative zero too; NaN is written
        return;
    writeKey(o, field, 1);
    uint64_t bits = std::bit_cast<uint64_t>(v);
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = char(uint8_t(bits >> (8 * i)));
    o.append(b, 8);
}
void putModifiers(QByteArray &o, int field, const std::vector<ControlKey> &mods)
{
    std::vector<int32_t> numbers;
    numbers.reserve(mods.size());
    for (auto k : mods)
        numbers.push_back(number(k));
    writePackedInt32(o, field, numbers);
}
template <class F>
void putNested(QByteArray &o, int field, F &&body)
{
    QByteArray inner;
    body(inner);
    putBytesAlways(o, field, inner);
}

void encodeBody(QByteArray &o, const TestDelay &m)
{
    putInt64(o, 1, m.time);
    putBool(o, 2, m.fromClient);
    putUInt32(o, 3, m.lastDelay);
    putUInt32(o, 4, m.targetBitrate);
}
void encodeBody(QByteArray &o, const EncodedFrame &m)
{
    putBytes(o, 1, m.data);
    putBool(o, 2, m.key);
    putInt64(o, 3, m.pts);
}
void encodeBody(QByteArray &o, const VideoFrame &m)
{
    if (m.codec) {
        putNested(o, frameListField(*m.codec), [&](QByteArray &list) {
            for (const auto &f : m.frames)
                putNested(list, 1, [&](QByteArray &b) { encodeBody(b, f); });
        });
    }
    putInt32(o, 14, m.display);
}
void encodeBody(QByteArray &o, const SupportedDecoding &m)
{
    putInt32(o, 1, m.vp9);
    putInt32(o, 2, m.h264);
    putInt32(o, 3, m.h265);
    putInt32(o, 4, m.prefer);
    putInt32(o, 5, m.vp8);
    putInt32(o, 6, m.av1);
}
void encodeBody(QByteArray &o, const OptionMessage &m)
{
    putInt32(o, 1, m.imageQuality);
    putInt32(o, 3, int32_t(m.showRemoteCursor));
    putInt32(o, 7, int32_t(m.disableAudio));
    putInt32(o, 8, int32_t(m.disableClipboard));
    if (m.supportedDecoding)
        putNested(o, 10, [&](QByteArray &b) { encodeBody(b, *m.supportedDecoding); });
}
void encodeBody(QByteArray &o, const LoginRequest &m)
{
    putText(o, 1, m.username);
    putBytes(o, 2, m.password);
    putText(o, 4, m.myId);
    putText(o, 5, m.myName);
    if (m.option)
        putNested(o, 6, [&](QByteArray &b) { encodeBody(b, *m.option); });
    putBool(o, 9, m.videoAckRequired);
    putUInt64(o, 10, m.sessionId);
    putText(o, 11, m.version);
    putText(o, 13, m.myPlatform);
}
void encodeBody(QByteArray &o, const DisplayInfo &m)
{
    putSInt32(o, 1, m.x);
    putSInt32(o, 2, m.y);
    putInt32(o, 3, m.width);
    putInt32(o, 4, m.height);
    putText(o, 5, m.name);
    putBool(o, 6, m.online);
    putBool(o, 7, m.cursorEmbedded);
    putDouble(o, 9, m.scale);
}
void encodeBody(QByteArray &o, const PeerInfo &m)
{
    putText(o, 1, m.username);
    putText(o, 2, m.hostname);
    putText(o, 3, m.platform);
    for (const auto &d : m.displays)
        putNested(o, 4, [&](QByteArray &b) { encodeBody(b, d); });
    putInt32(o, 5, m.currentDisplay);
    putText(o, 7, m.version);
}
void encodeBody(QByteArray &o, const LoginResponse &m)
{
    if (auto e = std::get_if<LoginError>(&m.value))
        putTextAlways(o, 1, e->text);
    else
        putNested(o, 2, [&](QByteArray &b) { encodeBody(b, std::get<PeerInfo>(m.value)); });
}
void encodeBody(QByteArray &o, const Hash &m)
{
    putText(o, 1, m.salt);
    putText(o, 2, m.challenge);
}
void encodeBody(QByteArray &o, const MouseEvent &m)
{
    putInt32(o, 1, m.mask);
    putSInt32(o, 2, m.x);
    putSInt32(o, 3, m.y);
    putModifiers(o, 4, m.modifiers);
}
void encodeBody(QByteArray &o, const CursorData &m)
{
    putUInt64(o, 1, m.id);
    putSInt32(o, 2, m.hotX);
    putSInt32(o, 3, m.hotY);
    putInt32(o, 4, m.width);
    putInt32(o, 5, m.height);
    putBytes(o, 6, m.colors);
}
void encodeBody(QByteArray &o, const CursorPosition &m)
{
    putSInt32(o, 1, m.x);
    putSInt32(o, 2, m.y);
}
void encodeBody(QByteArray &o, const KeyEvent &m)
{
    putBool(o, 1, m.down);
    putBool(o, 2, m.press);
    if (m.key) {
        std::visit(
            [&](const auto &k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, ControlKey>)
                    putVarintField(o, 3, uint64_t(int64_t(number(k))));
                else if constexpr (std::is_same_v<K, Chr>)
                    putVarintField(o, 4, k.value);
                else if constexpr (std::is_same_v<K, Unicode>)
                    putVarintField(o, 5, k.value);
                else
                    putTextAlways(o, 6, k.text);
            },
            *m.key);
    }
    putModifiers(o, 8, m.modifiers);
    putInt32(o, 9, m.mode);
}
void encodeBody(QByteArray &o, const SwitchDisplay &m)
{
    putInt32(o, 1, m.display);
    putSInt32(o, 2, m.x);
    putSInt32(o, 3, m.y);
    putInt32(o, 4, m.width);
    putInt32(o, 5, m.height);
    putBool(o, 6, m.cursorEmbedded);
}
void encodeBody(QByteArray &o, const PermissionInfo &m)
{
    putInt32(o, 1, m.permission);
    putBool(o, 2, m.enabled);
}
void encodeBody(QByteArray &o, const Misc &m)
{
    std::visit(
        [&](const auto &v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SwitchDisplay>)
                putNested(o, 5, [&](QByteArray &b) { encodeBody(b, v); });
            else if constexpr (std::is_same_v<V, PermissionInfo>)
                putNested(o, 6, [&](QByteArray &b) { encodeBody(b, v); });
            else if constexpr (std::is_same_v<V, OptionMessage>)
                putNested(o, 7, [&](QByteArray &b) { encodeBody(b, v); });
            else if constexpr (std::is_same_v<V, CloseReason>)
                putTextAlways(o, 9, v.text);
            else if constexpr (std::is_same_v<V, RefreshVideo>)
                putVarintField(o, 10, v.value ? 1 : 0);
            else if constexpr (std::is_same_v<V, CaptureDisplays>)
                putNested(o, 30, [&](QByteArray &b) { writePackedInt32(b, 3, v.set); });
            else if constexpr (std::is_same_v<V, RefreshVideoDisplay>)
                putVarintField(o, 31, uint64_t(int64_t(v.display)));
            // Other writes no field.
        },
        m.value);
}
void encodeBody(QByteArray &o, const MessageBox &m)
{
    putText(o, 1, m.type);
    putText(o, 2, m.title);
    putText(o, 3, m.text);
}

// ---------------------------------------------------------------- decoding

using Status = std::expected<void, ProtoWireError>;
#define RD_TRY(expr)                                                                                         \
    do {                                                                                                     \
        if (auto rdStatus = (expr); !rdStatus)                                                               \
            return std::unexpected(rdStatus.error());                                                        \
    } while (0)
#define RD_TRY_ASSIGN(var, expr)                                                                             \
    auto var##Result = (expr);                                                                               \
    if (!var##Result)                                                                                        \
        return std::unexpected(var##Result.error());                                                         \
    auto &var = *var##Result

struct Field {
    uint64_t number;
    int wireType;
};

// Reads the next key; fails at once on the wire types no value has.
WireResult<Field> readKey(ProtoReader &r)
{
    auto key = r.readVarint();
    if (!key)
        return std::unexpected(key.error());
    int wt = int(*key & 7);
    if (wt == 3 || wt == 4 || wt == 6 || wt == 7)
        return std::unexpected(ProtoWireError::unsupported(wt));
    return Field{*key >> 3, wt};
}

// The field loop: `known` reads a field it knows with the right wire type
// and returns true; everything else is skipped. `onSkip` hears of each skip.
template <class Known, class OnSkip>
Status fieldLoop(ProtoReader &r, Known &&known, OnSkip &&onSkip)
{
    while (!r.atEnd()) {
        RD_TRY_ASSIGN(f, readKey(r));
        auto handled = known(f);
        if (!handled)
            return std::unexpected(handled.error());
        if (!*handled) {
            RD_TRY(r.skipField(f.wireType));
            onSkip(f.number);
        }
    }
    return {};
}
template <class Known>
Status fieldLoop(ProtoReader &r, Known &&known)
{
    return fieldLoop(r, std::forward<Known>(known), [](uint64_t) {});
}

using Handled = WireResult<bool>;

Handled varintInto(ProtoReader &r, const Field &f, auto &&assign)
{
    if (f.wireType != 0)
        return false;
    auto v = r.readVarint();
    if (!v)
        return std::unexpected(v.error());
    assign(*v);
    return true;
}
Handled textInto(ProtoReader &r, const Field &f, QString &dst)
{
    if (f.wireType != 2)
        return false;
    auto v = r.readText();
    if (!v)
        return std::unexpected(v.error());
    dst = std::move(*v);
    return true;
}
Handled bytesInto(ProtoReader &r, const Field &f, QByteArray &dst)
{
    if (f.wireType != 2)
        return false;
    auto v = r.readBytes();
    if (!v)
        return std::unexpected(v.error());
    dst = std::move(*v);
    return true;
}
template <class T, class Decode>
Handled nestedInto(ProtoReader &r, const Field &f, T &dst, Decode &&decode)
{
    if (f.wireType != 2)
        return false;
    auto sub = r.readLengthDelimited();
    if (!sub)
        return std::unexpected(sub.error());
    auto v = decode(*sub);
    if (!v)
        return std::unexpected(v.error());
    dst = std::move(*v);
    return true;
}
Handled modifiersInto(ProtoReader &r, const Field &f, std::vector<ControlKey> &dst)
{
    if (f.wireType != 0 && f.wireType != 2)
        return false;
    std::vector<int32_t> numbers;
    RD_TRY(r.readPackedInt32(f.wireType, numbers));
    for (int32_t n : numbers)
        if (auto k = controlKeyFromNumber(uint32_t(n)))
            dst.push_back(*k);
    return true;
}

auto i32 = [](int32_t &dst) { return [&dst](uint64_t v) { dst = int32_t(uint32_t(v)); }; };
auto u32 = [](uint32_t &dst) { return [&dst](uint64_t v) { dst = uint32_t(v); }; };
auto s32 = [](int32_t &dst) { return [&dst](uint64_t v) { dst = unzigzag32(uint32_t(v)); }; };
auto boolean = [](bool &dst) { return [&dst](uint64_t v) { dst = v != 0; }; };
auto boolOption = [](BoolOption &dst) {
    return [&dst](uint64_t v) {
        uint32_t n = uint32_t(v);
        dst = n == 1 ? BoolOption::no : n == 2 ? BoolOption::yes : BoolOption::notSet;
    };
};

WireResult<TestDelay> decodeTestDelay(ProtoReader r)
{
    TestDelay m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, [&](uint64_t v) { m.time = int64_t(v); });
        case 2: return varintInto(r, f, boolean(m.fromClient));
        case 3: return varintInto(r, f, u32(m.lastDelay));
        case 4: return varintInto(r, f, u32(m.targetBitrate));
        }
        return false;
    }));
    return m;
}

WireResult<EncodedFrame> decodeEncodedFrame(ProtoReader r)
{
    EncodedFrame m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return bytesInto(r, f, m.data);
        case 2: return varintInto(r, f, boolean(m.key));
        case 3: return varintInto(r, f, [&](uint64_t v) { m.pts = int64_t(v); });
        }
        return false;
    }));
    return m;
}

WireResult<std::vector<EncodedFrame>> decodeFrameList(ProtoReader r)
{
    std::vector<EncodedFrame> frames;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        if (f.number != 1 || f.wireType != 2)
            return false;
        EncodedFrame frame;
        auto h = nestedInto(r, f, frame, decodeEncodedFrame);
        if (h && *h)
            frames.push_back(std::move(frame));
        return h;
    }));
    return frames;
}

WireResult<VideoFrame> decodeVideoFrame(ProtoReader r)
{
    VideoFrame m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        std::optional<VideoCodec> codec;
        switch (f.number) {
        case 6: codec = VideoCodec::vp9; break;
        case 10: codec = VideoCodec::h264; break;
        case 11: codec = VideoCodec::h265; break;
        case 12: codec = VideoCodec::vp8; break;
        case 13: codec = VideoCodec::av1; break;
        case 14: return varintInto(r, f, i32(m.display));
        default: return false;
        }
        auto h = nestedInto(r, f, m.frames, decodeFrameList);
        if (h && *h)
            m.codec = codec;
        return h;
    }));
    return m;
}

WireResult<SupportedDecoding> decodeSupportedDecoding(ProtoReader r)
{
    SupportedDecoding m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, i32(m.vp9));
        case 2: return varintInto(r, f, i32(m.h264));
        case 3: return varintInto(r, f, i32(m.h265));
        case 4: return varintInto(r, f, i32(m.prefer));
        case 5: return varintInto(r, f, i32(m.vp8));
        case 6: return varintInto(r, f, i32(m.av1));
        }
        return false;
    }));
    return m;
}

WireResult<OptionMessage> decodeOptionMessage(ProtoReader r)
{
    OptionMessage m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, i32(m.imageQuality));
        case 3: return varintInto(r, f, boolOption(m.showRemoteCursor));
        case 7: return varintInto(r, f, boolOption(m.disableAudio));
        case 8: return varintInto(r, f, boolOption(m.disableClipboard));
        case 10: return nestedInto(r, f, m.supportedDecoding, decodeSupportedDecoding);
        }
        return false;
    }));
    return m;
}

WireResult<LoginRequest> decodeLoginRequest(ProtoReader r)
{
    LoginRequest m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return textInto(r, f, m.username);
        case 2: return bytesInto(r, f, m.password);
        case 4: return textInto(r, f, m.myId);
        case 5: return textInto(r, f, m.myName);
        case 6: return nestedInto(r, f, m.option, decodeOptionMessage);
        case 9: return varintInto(r, f, boolean(m.videoAckRequired));
        case 10: return varintInto(r, f, [&](uint64_t v) { m.sessionId = v; });
        case 11: return textInto(r, f, m.version);
        case 13: return textInto(r, f, m.myPlatform);
        }
        return false;
    }));
    return m;
}

WireResult<DisplayInfo> decodeDisplayInfo(ProtoReader r)
{
    DisplayInfo m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, s32(m.x));
        case 2: return varintInto(r, f, s32(m.y));
        case 3: return varintInto(r, f, i32(m.width));
        case 4: return varintInto(r, f, i32(m.height));
        case 5: return textInto(r, f, m.name);
        case 6: return varintInto(r, f, boolean(m.online));
        case 7: return varintInto(r, f, boolean(m.cursorEmbedded));
        case 9: {
            if (f.wireType != 1)
                return false;
            auto bits = r.readFixed64();
            if (!bits)
                return std::unexpected(bits.error());
            m.scale = std::bit_cast<double>(*bits);
            return true;
        }
        }
        return false;
    }));
    return m;
}

WireResult<PeerInfo> decodePeerInfo(ProtoReader r)
{
    PeerInfo m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return textInto(r, f, m.username);
        case 2: return textInto(r, f, m.hostname);
        case 3: return textInto(r, f, m.platform);
        case 4: {
            DisplayInfo d;
            auto h = nestedInto(r, f, d, decodeDisplayInfo);
            if (h && *h)
                m.displays.push_back(std::move(d));
            return h;
        }
        case 5: return varintInto(r, f, i32(m.currentDisplay));
        case 7: return textInto(r, f, m.version);
        }
        return false;
    }));
    return m;
}

WireResult<LoginResponse> decodeLoginResponse(ProtoReader r)
{
    LoginResponse m{LoginError{}};
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: {
            QString text;
            auto h = textInto(r, f, text);
            if (h && *h)
                m.value = LoginError{std::move(text)};
            return h;
        }
        case 2: {
            PeerInfo p;
            auto h = nestedInto(r, f, p, decodePeerInfo);
            if (h && *h)
                m.value = std::move(p);
            return h;
        }
        }
        return false;
    }));
    return m;
}

WireResult<Hash> decodeHash(ProtoReader r)
{
    Hash m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return textInto(r, f, m.salt);
        case 2: return textInto(r, f, m.challenge);
        }
        return false;
    }));
    return m;
}

WireResult<MouseEvent> decodeMouseEvent(ProtoReader r)
{
    MouseEvent m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, i32(m.mask));
        case 2: return varintInto(r, f, s32(m.x));
        case 3: return varintInto(r, f, s32(m.y));
        case 4: return modifiersInto(r, f, m.modifiers);
        }
        return false;
    }));
    return m;
}

WireResult<CursorData> decodeCursorData(ProtoReader r)
{
    CursorData m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, [&](uint64_t v) { m.id = v; });
        case 2: return varintInto(r, f, s32(m.hotX));
        case 3: return varintInto(r, f, s32(m.hotY));
        case 4: return varintInto(r, f, i32(m.width));
        case 5: return varintInto(r, f, i32(m.height));
        case 6: return bytesInto(r, f, m.colors);
        }
        return false;
    }));
    return m;
}

WireResult<CursorPosition> decodeCursorPosition(ProtoReader r)
{
    CursorPosition m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, s32(m.x));
        case 2: return varintInto(r, f, s32(m.y));
        }
        return false;
    }));
    return m;
}

WireResult<KeyEvent> decodeKeyEvent(ProtoReader r)
{
    KeyEvent m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, boolean(m.down));
        case 2: return varintInto(r, f, boolean(m.press));
        case 3:
            return varintInto(r, f, [&](uint64_t v) {
                m.key = Key(controlKeyFromNumber(uint32_t(v)).value_or(ControlKey::unknown));
            });
        case 4: return varintInto(r, f, [&](uint64_t v) { m.key = Key(Chr{uint32_t(v)}); });
        case 5: return varintInto(r, f, [&](uint64_t v) { m.key = Key(Unicode{uint32_t(v)}); });
        case 6: {
            QString text;
            auto h = textInto(r, f, text);
            if (h && *h)
                m.key = Key(Seq{std::move(text)});
            return h;
        }
        case 8: return modifiersInto(r, f, m.modifiers);
        case 9: return varintInto(r, f, i32(m.mode));
        }
        return false;
    }));
    return m;
}

WireResult<SwitchDisplay> decodeSwitchDisplay(ProtoReader r)
{
    SwitchDisplay m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, i32(m.display));
        case 2: return varintInto(r, f, s32(m.x));
        case 3: return varintInto(r, f, s32(m.y));
        case 4: return varintInto(r, f, i32(m.width));
        case 5: return varintInto(r, f, i32(m.height));
        case 6: return varintInto(r, f, boolean(m.cursorEmbedded));
        }
        return false;
    }));
    return m;
}

WireResult<PermissionInfo> decodePermission(ProtoReader r)
{
    PermissionInfo m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return varintInto(r, f, i32(m.permission));
        case 2: return varintInto(r, f, boolean(m.enabled));
        }
        return false;
    }));
    return m;
}

WireResult<CaptureDisplays> decodeCaptureDisplays(ProtoReader r)
{
    CaptureDisplays m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        if (f.number != 3 || (f.wireType != 0 && f.wireType != 2))
            return false;
        RD_TRY(r.readPackedInt32(f.wireType, m.set));
        return true;
    }));
    return m;
}

WireResult<Misc> decodeMisc(ProtoReader r)
{
    Misc m{Other{0}};
    RD_TRY(fieldLoop(
        r,
        [&](const Field &f) -> Handled {
            auto nested = [&](auto decode) -> Handled {
                if (f.wireType != 2)
                    return false;
                auto sub = r.readLengthDelimited();
                if (!sub)
                    return std::unexpected(sub.error());
                auto v = decode(*sub);
                if (!v)
                    return std::unexpected(v.error());
                m.value = std::move(*v);
                return true;
            };
            switch (f.number) {
            case 5: return nested(decodeSwitchDisplay);
            case 6: return nested(decodePermission);
            case 7: return nested(decodeOptionMessage);
            case 9: {
                QString text;
                auto h = textInto(r, f, text);
                if (h && *h)
                    m.value = CloseReason{std::move(text)};
                return h;
            }
            case 10: return varintInto(r, f, [&](uint64_t v) { m.value = RefreshVideo{v != 0}; });
            case 30: return nested(decodeCaptureDisplays);
            case 31: return varintInto(r, f, [&](uint64_t v) { m.value = RefreshVideoDisplay{int32_t(uint32_t(v))}; });
            }
            return false;
        },
        [&](uint64_t field) { m.value = Other{field}; }));
    return m;
}

WireResult<MessageBox> decodeMessageBox(ProtoReader r)
{
    MessageBox m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        switch (f.number) {
        case 1: return textInto(r, f, m.type);
        case 2: return textInto(r, f, m.title);
        case 3: return textInto(r, f, m.text);
        }
        return false;
    }));
    return m;
}

WireResult<Auth2FA> decodeAuth2FA(ProtoReader r)
{
    Auth2FA m;
    RD_TRY(fieldLoop(r, [&](const Field &f) -> Handled {
        if (f.number == 1)
            return textInto(r, f, m.code);
        return false;
    }));
    return m;
}

WireResult<Message> decodeMessage(ProtoReader r)
{
    Message m;
    RD_TRY(fieldLoop(
        r,
        [&](const Field &f) -> Handled {
            auto nested = [&](auto decode) -> Handled {
                if (f.wireType != 2)
                    return false;
                auto sub = r.readLengthDelimited();
                if (!sub)
                    return std::unexpected(sub.error());
                auto v = decode(*sub);
                if (!v)
                    return std::unexpected(v.error());
                m.value = std::move(*v);
                return true;
            };
            switch (f.number) {
            case 5: return nested(decodeTestDelay);
            case 6: return nested(decodeVideoFrame);
            case 7: return nested(decodeLoginRequest);
            case 8: return nested(decodeLoginResponse);
            case 9: return nested(decodeHash);
            case 10: return nested(decodeMouseEvent);
            case 12: return nested(decodeCursorData);
            case 13: return nested(decodeCursorPosition);
            case 14: return varintInto(r, f, [&](uint64_t v) { m.value = CursorId{v}; });
            case 15: return nested(decodeKeyEvent);
            case 19: return nested(decodeMisc);
            case 21: return nested(decodeMessageBox);
            case 25: return nested(decodePeerInfo);
            case 27: return nested(decodeAuth2FA);
            }
            return false;
        },
        [&](uint64_t field) { m.value = Other{field}; }));
    return m;
}

} // namespace

void Message::encodeInto(QByteArray &o) const
{
    std::visit(
        [&](const auto &v) {
            using V = std::decay_t<decltype(v)>;
            auto top = [&](int field, const auto &x) { putNested(o, field, [&](QByteArray &b) { encodeBody(b, x); }); };
            if constexpr (std::is_same_v<V, TestDelay>) top(5, v);
            else if constexpr (std::is_same_v<V, VideoFrame>) top(6, v);
            else if constexpr (std::is_same_v<V, LoginRequest>) top(7, v);
            else if constexpr (std::is_same_v<V, LoginResponse>) top(8, v);
            else if constexpr (std::is_same_v<V, Hash>) top(9, v);
            else if constexpr (std::is_same_v<V, MouseEvent>) top(10, v);
            else if constexpr (std::is_same_v<V, CursorData>) top(12, v);
            else if constexpr (std::is_same_v<V, CursorPosition>) top(13, v);
            else if constexpr (std::is_same_v<V, CursorId>) putVarintField(o, 14, v.id);
            else if constexpr (std::is_same_v<V, KeyEvent>) top(15, v);
            else if constexpr (std::is_same_v<V, Misc>) top(19, v);
            else if constexpr (std::is_same_v<V, MessageBox>) top(21, v);
            else if constexpr (std::is_same_v<V, PeerInfo>) top(25, v);
            else if constexpr (std::is_same_v<V, Auth2FA>)
                putNested(o, 27, [&](QByteArray &b) { putText(b, 1, v.code); });
            // Other and Empty write nothing.
        },
        value);
}

QByteArray Message::encode() const
{
    QByteArray out;
    encodeInto(out);
    return out;
}

std::expected<Message, DecodeError> Message::decode(const char *data, qsizetype size)
{
    auto m = decodeMessage(ProtoReader(data, size));
    if (!m)
        return std::unexpected(DecodeError{m.error()});
    return std::move(*m);
}

} // namespace kestrow::RustDesk

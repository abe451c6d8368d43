#pragma once

#include "remotedesktop/Wire.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// The subset of the RustDesk peer messages this system speaks, as plain
// values. The codec (MessageCodec.cpp) is written by hand for exactly these.
namespace kestrow::RustDesk {

enum class ControlKey : int32_t {
    unknown = 0, alt, backspace, capsLock, control, del /* delete */, downArrow, end, escape,
    f1, f10, f11, f12, f2, f3, f4, f5, f6, f7, f8, f9,
    home, leftArrow, meta, option, pageDown, pageUp, returnKey, rightArrow, shift, space, tab, upArrow,
    numpad0, numpad1, numpad2, numpad3, numpad4, numpad5, numpad6, numpad7, numpad8, numpad9,
    cancel, clear, menu, pause, kana, hangul, junja, final_, hanja, kanji, convert, select, print, execute,
    snapshot, insert, help, sleep, separator, scroll, numLock, rWin, apps, multiply, add, subtract, decimal,
    divide, equals, numpadEnter, rShift, rControl, rAlt, volumeMute, volumeUp, volumeDown, power = 79,
    ctrlAltDel = 100, lockScreen = 101,
};
// Numbers taken as unsigned: 0-79, 100 and 101; anything else gives none.
std::optional<ControlKey> controlKeyFromNumber(int64_t number);
inline int32_t number(ControlKey k) { return int32_t(k); }

enum class BoolOption : int32_t { notSet = 0, no = 1, yes = 2 };
std::optional<BoolOption> boolOptionFromNumber(int64_t number);

enum class VideoCodec { vp9, h264, h265, vp8, av1 };
std::string_view rawValue(VideoCodec codec);
std::optional<VideoCodec> videoCodecFromRaw(std::string_view raw);
// The field of a video frame that holds this codec's frame list.
int frameListField(VideoCodec codec);

struct TestDelay {
    int64_t time = 0;
    bool fromClient = false;
    uint32_t lastDelay = 0;
    uint32_t targetBitrate = 0;
    bool operator==(const TestDelay &) const = default;
};

struct EncodedFrame {
    QByteArray data;
    bool key = false;
    int64_t pts = 0;
    bool operator==(const EncodedFrame &) const = default;
};

struct VideoFrame {
    std::optional<VideoCodec> codec;
    std::vector<EncodedFrame> frames;
    int32_t display = 0;
    bool operator==(const VideoFrame &) const = default;
};

struct SupportedDecoding {
    int32_t vp9 = 0, h264 = 0, h265 = 0, prefer = 0, vp8 = 0, av1 = 0;
    bool operator==(const SupportedDecoding &) const = default;
};

struct OptionMessage {
    int32_t imageQuality = 0;
    BoolOption showRemoteCursor = BoolOption::notSet;
    BoolOption disableAudio = BoolOption::notSet;
    BoolOption disableClipboard = BoolOption::notSet;
    std::optional<SupportedDecoding> supportedDecoding;
    bool operator==(const OptionMessage &) const = default;
};

struct LoginRequest {
    QString username;
    QByteArray password;
    QString myId;
    QString myName;
    std::optional<OptionMessage> option;
    bool videoAckRequired = false;
    uint64_t sessionId = 0;
    QString version;
    QString myPlatform;
    bool operator==(const LoginRequest &) const = default;
};

struct DisplayInfo {
    int32_t x = 0, y = 0, width = 0, height = 0;
    QString name;
    bool online = false;
    bool cursorEmbedded = false;
    double scale = 0.0;
    bool operator==(const DisplayInfo &) const = default;
};

struct PeerInfo {
    QString username;
    QString hostname;
    QString platform;
    std::vector<DisplayInfo> displays;
    int32_t currentDisplay = 0;
    QString version;
    bool operator==(const PeerInfo &) const = default;
};

struct LoginError {
    QString text;
    bool operator==(const LoginError &) const = default;
};
struct LoginResponse {
    std::variant<LoginError, PeerInfo> value;
    bool operator==(const LoginResponse &) const = default;
};

struct Hash {
    QString salt;
    QString challenge;
    bool operator==(const Hash &) const = default;
};

struct MouseEvent {
    int32_t mask = 0;
    int32_t x = 0;
    int32_t y = 0;
    std::vector<ControlKey> modifiers;
    bool operator==(const MouseEvent &) const = default;
};

struct CursorData {
    uint64_t id = 0;
    int32_t hotX = 0, hotY = 0, width = 0, height = 0;
    QByteArray colors;
    bool operator==(const CursorData &) const = default;
};

struct CursorPosition {
    int32_t x = 0, y = 0;
    bool operator==(const CursorPosition &) const = default;
};

struct Chr {
    uint32_t value = 0;
    bool operator==(const Chr &) const = default;
};
struct Unicode {
    uint32_t value = 0;
    bool operator==(const Unicode &) const = default;
};
struct Seq {
    QString text;
    bool operator==(const Seq &) const = default;
};
using Key = std::variant<ControlKey, Chr, Unicode, Seq>;

struct KeyEvent {
    bool down = false;
    bool press = false;
    std::optional<Key> key;
    std::vector<ControlKey> modifiers;
    int32_t mode = 0;
    bool operator==(const KeyEvent &) const = default;
};

struct SwitchDisplay {
    int32_t display = 0, x = 0, y = 0, width = 0, height = 0;
    bool cursorEmbedded = false;
    bool operator==(const SwitchDisplay &) const = default;
};

struct PermissionInfo {
    int32_t permission = 0;
    bool enabled = false;
    bool operator==(const PermissionInfo &) const = default;
};

struct CloseReason {
    QString text;
    bool operator==(const CloseReason &) const = default;
};
struct RefreshVideo {
    bool value = false;
    bool operator==(const RefreshVideo &) const = default;
};
struct CaptureDisplays {
    std::vector<int32_t> set;
    bool operator==(const CaptureDisplays &) const = default;
};
struct RefreshVideoDisplay {
    int32_t display = 0;
    bool operator==(const RefreshVideoDisplay &) const = default;
};
// A field the model does not hold (or holds with another wire type).
struct Other {
    uint64_t field = 0;
    bool operator==(const Other &) const = default;
};

struct Misc {
    std::variant<Other, SwitchDisplay, PermissionInfo, OptionMessage, CloseReason, RefreshVideo, CaptureDisplays,
                 RefreshVideoDisplay>
        value;
    bool operator==(const Misc &) const = default;
};

struct MessageBox {
    QString type, title, text;
    bool operator==(const MessageBox &) const = default;
};

struct CursorId {
    uint64_t id = 0;
    bool operator==(const CursorId &) const = default;
};
struct Auth2FA {
    QString code;
    bool operator==(const Auth2FA &) const = default;
};
struct Empty {
    bool operator==(const Empty &) const = default;
};

template <class T, class V>
struct IsAlternativeOf;
template <class T, class... A>
struct IsAlternativeOf<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// One frame's message: exactly one case at a time.
struct Message {
    std::variant<Empty, TestDelay, VideoFrame, LoginRequest, LoginResponse, Hash, MouseEvent, CursorData,
                 CursorPosition, CursorId, KeyEvent, Misc, MessageBox, PeerInfo, Auth2FA, Other>
        value;

    Message() = default;
    // From any one case; constrained to the cases so that no other type
    // (std::expected among them) ever looks convertible.
    template <class T>
        requires IsAlternativeOf<T, decltype(value)>::value
    Message(T v) : value(std::move(v))
    {
    }
    template <class T>
    const T *get() const { return std::get_if<T>(&value); }
    bool operator==(const Message &) const = default;

    // The payload bytes of one frame; never fails, empty for Other and Empty.
    QByteArray encode() const;
    // Appends the encoding to `out`.
    void encodeInto(QByteArray &out) const;
    // Reads one frame's payload: strict about the wire format, lenient about content.
    static std::expected<Message, DecodeError> decode(const char *data, qsizetype size);
    static std::expected<Message, DecodeError> decode(const QByteArray &payload)
    {
        return decode(payload.constData(), payload.size());
    }
};

} // namespace kestrow::RustDesk

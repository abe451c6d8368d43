#pragma once

#include "remotedesktop/Messages.h"

#include <QByteArray>
#include <QImage>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrow {

// NAL unit framing of H.264/H.265 frames.
bool hasAnnexBStartCode(const QByteArray &data);
std::vector<QByteArray> splitAnnexB(const QByteArray &data);
// None when the records do not end exactly at the end of the data.
std::optional<std::vector<QByteArray>> splitLengthPrefixed(const QByteArray &data);

// The fields of a VP9 uncompressed frame header that the decoder needs.
struct VP9FrameHeader {
    int profile = 0;
    bool showExistingFrame = false;
    bool keyFrame = false;
    int bitDepth = 8;
    int colorSpace = 0;
    bool fullRange = false;
    bool subsamplingX = true;
    bool subsamplingY = true;
    int width = 0;  // 1 to 65536
    int height = 0;
    bool operator==(const VP9FrameHeader &) const = default;
};
std::optional<VP9FrameHeader> parseVP9FrameHeader(const QByteArray &data);
// The 12-byte vpcC payload for a key frame's header.
QByteArray vp9CodecConfiguration(const VP9FrameHeader &header);

// Decodes the frames of RustDesk video messages in software (FFmpeg's
// libavcodec): H.264 and H.265 in Annex-B or 4-byte length-prefixed form with
// in-band parameter sets, and VP9. Each decoded picture goes to `onFrame` as
// a BGRA image (QImage::Format_RGB32). Callers hold `lock` around every call.
class RemoteVideoDecoder {
public:
    enum class OutcomeKind { failed, decoded, skipped, needKeyFrame };
    struct Outcome {
        OutcomeKind kind = OutcomeKind::skipped;
        RustDesk::VideoCodec codec = RustDesk::VideoCodec::h264; // failed only
        static Outcome failed(RustDesk::VideoCodec c) { return {OutcomeKind::failed, c}; }
        static Outcome of(OutcomeKind k) { return {k, RustDesk::VideoCodec::h264}; }
        bool operator==(const Outcome &o) const
        {
            return kind == o.kind && (kind != OutcomeKind::failed || codec == o.codec);
        }
    };

    RemoteVideoDecoder();
    ~RemoteVideoDecoder();
    RemoteVideoDecoder(const RemoteVideoDecoder &) = delete;
    RemoteVideoDecoder &operator=(const RemoteVideoDecoder &) = delete;

    std::function<void(const QImage &)> onFrame;
    std::mutex lock;

    // Back to waiting for a key frame; keeps the stored parameter sets only
    // when asked (a codec switch, a display change or a new stream drops them).
    void reset(bool keepParameterSets);
    Outcome decodeH26x(const QByteArray &data, bool key, bool hevc);
    Outcome decodeVP9(const QByteArray &data);

    std::optional<RustDesk::VideoCodec> codec() const { return m_codec; }
    bool needsKeyFrame() const { return m_needsKeyFrame; }
    bool hasSession() const;
    // Times a session was made (tests read it).
    int sessionsMade() const { return m_sessionsMade; }

    // The largest picture accepted (a side, and an area of 8K UHD); a stream
    // that declares more is refused.
    static constexpr int kMaxSide = 8192;
    static constexpr int64_t kMaxPixels = int64_t(7680) * 4320;

private:
    struct Session;
    bool makeSession(RustDesk::VideoCodec codec);
    Outcome decodeSample(const QByteArray &bytes, RustDesk::VideoCodec codec);

    std::unique_ptr<Session> m_session;
    std::optional<RustDesk::VideoCodec> m_codec;
    std::optional<QByteArray> m_vp9Signature;
    std::map<int, QByteArray> m_parameterSets;
    std::vector<QByteArray> m_parameterSignature;
    bool m_needsKeyFrame = true;
    int m_sessionsMade = 0;
};

// Asks the peer for a fresh key frame at most once a second.
class RefreshLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RefreshLimiter(Clock now = [] { return std::chrono::steady_clock::now(); }) : m_now(std::move(now)) {}
    // True when a refresh may be requested now (and records it).
    bool request();

private:
    Clock m_now;
    std::optional<std::chrono::steady_clock::time_point> m_last;
};

// Decodes the frames of video messages for one display and turns outcomes
// that need a key frame (a failed or refused frame) into refresh requests,
// at most one a second.
class RemoteVideoStream {
public:
    explicit RemoteVideoStream(RefreshLimiter limiter = RefreshLimiter()) : m_limiter(std::move(limiter)) {}
    RemoteVideoDecoder decoder;

    struct Result {
        std::vector<RemoteVideoDecoder::Outcome> outcomes;
        std::optional<int32_t> refreshDisplay; // send refreshVideoDisplay for it
    };
    Result handle(const RustDesk::VideoFrame &frame);

private:
    RefreshLimiter m_limiter;
    std::optional<RustDesk::VideoCodec> m_codec;
    std::optional<int32_t> m_display;
};

// Which codecs to offer: H.264 and VP9 always, H.265 only when `hevcSetting`
// says so or, without a setting, when `measureHevc` (run once) finds that
// this machine decodes it in real time.
RustDesk::SupportedDecoding offeredDecoding(std::optional<bool> hevcSetting,
                                            const std::function<bool()> &measureHevc);
// Whether decoding these H.265 frames keeps up with `fps`, by CPU time of
// this thread; `cpuNow` is injectable.
bool decodesInRealTime(const std::vector<QByteArray> &hevcFrames, double fps,
                       const std::function<std::chrono::nanoseconds()> &cpuNow = {});

} // namespace kestrow

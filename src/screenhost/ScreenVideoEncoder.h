#pragma once

#include "platform/ScreenCapture.h"
#include "platform/ScreenDisplay.h"
#include "remotedesktop/Messages.h"

#include <expected>
#include <functional>
#include <memory>

namespace kestrow {

// H.264 (libx264 through libavcodec: Main profile, ultrafast preset,
// zero-latency tuning, key frames only on request, a bit-rate cap) of
// captured BGRA pictures, converted and scaled to the encoder's size by
// libswscale. One encode at a time runs on the encoder's own thread; each
// outcome is posted to the owner's queue exactly once.
class ScreenVideoEncoder {
public:
    struct Unavailable {
        int status = -12908;
        QString message;
    };
    struct Outcome {
        enum class Kind { encoded, failed, dropped } kind = Kind::dropped;
        RustDesk::EncodedFrame frame;
        int status = 0;
    };
    static constexpr int kParameterError = -12902, kInvalidated = -12903, kNoEncoder = -12908, kMalfunction = -12912;

    static std::expected<std::shared_ptr<ScreenVideoEncoder>, Unavailable>
    create(RustDesk::VideoCodec codec, int width, int height, bool allowsH264Fallback, ScreenPost post,
           std::function<double()> clock);
    ~ScreenVideoEncoder();

    RustDesk::VideoCodec codec() const { return RustDesk::VideoCodec::h264; }
    ScreenPixelSize size() const { return m_size; }
    int64_t bitRate() const { return m_bitRate; }

    void encode(std::shared_ptr<const ScreenPicture> picture, bool forceKey, std::function<void(Outcome)> completion);
    // Finishes and shuts the encoder; later encodes fail with kInvalidated.
    void invalidate();

    // Bits per second for a picture size: 0.08 bits a pixel at 30 frames a
    // second (0.05 for HEVC), at least 1.5 Mbit/s, at most 16 Mbit/s.
    static int64_t averageBitRate(int width, int height, RustDesk::VideoCodec codec);

    struct Impl;

private:
    ScreenVideoEncoder() = default;
    ScreenPixelSize m_size;
    int64_t m_bitRate = 0;
    std::shared_ptr<Impl> m_impl;
};

} // namespace kestrow

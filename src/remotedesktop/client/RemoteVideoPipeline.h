#pragma once

#include "remotedesktop/Messages.h"
#include "remotedesktop/VideoDecoder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrow {

// Stands between the video messages of one session and the decoder: follows
// display and codec changes, decodes every frame and turns the outcomes into
// a few events for the model. Shared by the decoding thread and the main
// thread; `lock` guards the fields, the decoder has its own lock, and the
// pipeline never holds both at once.
class RemoteVideoPipeline {
public:
    using Clock = std::function<std::chrono::nanoseconds()>;
    // The default clock is CLOCK_BOOTTIME.
    explicit RemoteVideoPipeline(Clock now = {});

    struct Event {
        enum class Kind { refresh, showing, codecFailed, display };
        Kind kind;
        uint32_t display = 0;                                // refresh, display
        RustDesk::VideoCodec codec = RustDesk::VideoCodec::h264; // showing, codecFailed
        static Event refresh(uint32_t d) { return {Kind::refresh, d, RustDesk::VideoCodec::h264}; }
        static Event showing(RustDesk::VideoCodec c) { return {Kind::showing, 0, c}; }
        static Event codecFailed(RustDesk::VideoCodec c) { return {Kind::codecFailed, 0, c}; }
        static Event displayChanged(uint32_t d) { return {Kind::display, d, RustDesk::VideoCodec::h264}; }
        bool operator==(const Event &o) const
        {
            if (kind != o.kind)
                return false;
            if (kind == Kind::refresh || kind == Kind::display)
                return display == o.display;
            return codec == o.codec;
        }
    };

    static int codecFailureLimit(RustDesk::VideoCodec codec);

    RemoteVideoDecoder decoder;
    std::mutex lock;

    // Callers hold `lock`.
    void enable(uint32_t display);
    void disable() { m_enabled = false; }
    bool enabled() const { return m_enabled; }
    std::optional<uint32_t> requestRefresh();
    std::optional<uint32_t> refreshIfStalled(std::chrono::nanoseconds threshold);
    void handleOutcome(RemoteVideoDecoder::Outcome outcome, RustDesk::VideoCodec frameCodec, std::vector<Event> &events);
    uint32_t display() const { return m_display; }
    std::optional<RustDesk::VideoCodec> codec() const { return m_codec; }

    // Take the locks themselves.
    void selectDisplay(uint32_t display);
    std::vector<Event> receive(std::optional<RustDesk::VideoCodec> codec,
                               const std::vector<RustDesk::EncodedFrame> &frames, uint32_t display);

private:
    Clock m_now;
    bool m_enabled = false;
    uint32_t m_display = 0;
    std::optional<RustDesk::VideoCodec> m_codec;
    int m_failures = 0;
    std::optional<std::chrono::nanoseconds> m_lastRefresh;
    std::optional<std::chrono::nanoseconds> m_lastPicture;
    std::optional<std::chrono::nanoseconds> m_startedAt;
};

} // namespace kestrow

#include "remotedesktop/client/RemoteVideoPipeline.h"

#include "remotedesktop/client/BootClock.h"

namespace kestrow {

using RustDesk::VideoCodec;
using Outcome = RemoteVideoDecoder::Outcome;
using OutcomeKind = RemoteVideoDecoder::OutcomeKind;

RemoteVideoPipeline::RemoteVideoPipeline(Clock now) : m_now(now ? std::move(now) : Clock(bootTimeNow)) {}

int RemoteVideoPipeline::codecFailureLimit(VideoCodec codec)
{
    switch (codec) {
    case VideoCodec::vp9: return 10;
    case VideoCodec::h264:
    case VideoCodec::h265: return 5;
    case VideoCodec::vp8:
    case VideoCodec::av1: return 1;
    }
    return 1;
}

void RemoteVideoPipeline::enable(uint32_t display)
{
    m_enabled = true;
    m_display = display;
    m_codec.reset();
    m_failures = 0;
    m_lastRefresh.reset();
    m_lastPicture.reset();
    m_startedAt = m_now();
}

std::optional<uint32_t> RemoteVideoPipeline::requestRefresh()
{
    const auto now = m_now();
    if (m_lastRefresh && now - *m_lastRefresh < std::chrono::seconds(1))
        return std::nullopt;
    m_lastRefresh = now;
    return m_display;
}

std::optional<uint32_t> RemoteVideoPipeline::refreshIfStalled(std::chrono::nanoseconds threshold)
{
    if (!m_enabled)
        return std::nullopt;
    const auto reference = m_lastPicture ? m_lastPicture : m_startedAt;
    if (!reference)
        return std::nullopt;
    if (m_now() - *reference > threshold)
        return requestRefresh();
    return std::nullopt;
}

void RemoteVideoPipeline::handleOutcome(Outcome outcome, VideoCodec frameCodec, std::vector<Event> &events)
{
    auto needKeyFrame = [&] {
        if (auto d = requestRefresh())
            events.push_back(Event::refresh(*d));
    };
    switch (outcome.kind) {
    case OutcomeKind::decoded:
        m_failures = 0;
        m_lastPicture = m_now();
        if (!m_codec || *m_codec != frameCodec) {
            m_codec = frameCodec;
            events.push_back(Event::showing(frameCodec));
        }
        break;
    case OutcomeKind::skipped:
        break;
    case OutcomeKind::needKeyFrame:
        needKeyFrame();
        break;
    case OutcomeKind::failed:
        ++m_failures;
        if (m_failures >= codecFailureLimit(outcome.codec)) {
            m_failures = 0;
            events.push_back(Event::codecFailed(outcome.codec));
        } else {
            needKeyFrame();
        }
        break;
    }
}

void RemoteVideoPipeline::selectDisplay(uint32_t display)
{
    {
        std::lock_guard guard(lock);
        if (display == m_display)
            return;
        m_display = display;
        m_lastPicture.reset();
        m_startedAt = m_now();
    }
    std::lock_guard guard(decoder.lock);
    decoder.reset(false);
}

std::vector<RemoteVideoPipeline::Event> RemoteVideoPipeline::receive(std::optional<VideoCodec> codec,
                                                                     const std::vector<RustDesk::EncodedFrame> &frames,
                                                                     uint32_t display)
{
    std::vector<Event> events;
    if (!codec)
        return events;
    bool displayChanged = false;
    {
        std::lock_guard guard(lock);
        if (!m_enabled)
            return events;
        if (display != m_display) {
            m_display = display;
            displayChanged = true;
        }
    }
    if (displayChanged) {
        {
            std::lock_guard guard(decoder.lock);
            decoder.reset(false);
        }
        events.push_back(Event::displayChanged(display));
    }
    for (const RustDesk::EncodedFrame &frame : frames) {
        Outcome outcome;
        {
            std::lock_guard guard(decoder.lock);
            // A switch of codec starts the decoder over; the decoder keeps
            // the codec of the session it makes.
            if (decoder.codec() && *decoder.codec() != *codec)
                decoder.reset(false);
            switch (*codec) {
            case VideoCodec::vp9: outcome = decoder.decodeVP9(frame.data); break;
            case VideoCodec::h264: outcome = decoder.decodeH26x(frame.data, frame.key, false); break;
            case VideoCodec::h265: outcome = decoder.decodeH26x(frame.data, frame.key, true); break;
            case VideoCodec::vp8:
            case VideoCodec::av1: outcome = Outcome::failed(*codec); break;
            }
        }
        std::lock_guard guard(lock);
        handleOutcome(outcome, *codec, events);
    }
    return events;
}

} // namespace kestrow

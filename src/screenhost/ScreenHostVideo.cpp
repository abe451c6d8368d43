#include "screenhost/ScreenHostVideo.h"

#include "screenhost/ScreenHostDisplays.h"

#include <cmath>

namespace kestrow {

using namespace RustDesk;
using Event = ScreenHostProtocol::Event;

namespace {
const char *logName(VideoCodec c)
{
    switch (c) {
    case VideoCodec::h264: return "H264";
    case VideoCodec::h265: return "H265";
    case VideoCodec::vp8: return "VP8";
    case VideoCodec::av1: return "AV1";
    case VideoCodec::vp9: return "VP9";
    }
    return "H264";
}
} // namespace

ScreenHostVideo::ScreenHostVideo(const ScreenHostSessionQueue &queue, ScreenPost post,
                                 std::shared_ptr<ScreenHostContext> context, ScreenHostConnection &connection, Links links)
    : m_queue(queue), m_post(std::move(post)), m_context(std::move(context)), m_connection(connection),
      m_links(std::move(links))
{
}

void ScreenHostVideo::makeTimers()
{
    m_pacerTimer = m_queue.makeTimer([this] { pumpVideo(); });
    m_captureStartTimer = m_queue.makeTimer([this] { startCaptureWhenAwake(); });
}

void ScreenHostVideo::setDecoding(std::optional<RustDesk::SupportedDecoding> decoding) { m_decoding = std::move(decoding); }

void ScreenHostVideo::startStreaming()
{
    m_isStreaming = true;
    const auto &env = m_context->environment;
    m_pacer.emplace(env.pacing, env.clock(), bool(m_held));
}

void ScreenHostVideo::setPointerFallback(bool fallback)
{
    if (fallback != m_pointerFallback) {
        m_pointerFallback = fallback;
        if (m_source)
            m_source->setShowsCursor(fallback);
    }
}

void ScreenHostVideo::echoed(int64_t time)
{
    if (m_pacer)
        m_pacer->acknowledge(time, m_context->environment.clock());
    pumpVideo();
}

void ScreenHostVideo::requestKeyFrame()
{
    if (m_pacer)
        m_pacer->requestKeyFrame();
    pumpVideo();
}

void ScreenHostVideo::tearDown()
{
    m_tornDown = true;
    m_isStreaming = false;
    m_awaitingFirstPicture = false;
    stopSource();
    ++m_captureGeneration;
    if (m_encoder)
        m_encoder->invalidate();
    m_encoder.reset();
    ++m_videoEpoch;
    m_held.reset();
    m_pacer.reset();
    for (QTimer *t : {m_pacerTimer, m_captureStartTimer})
        if (t)
            t->stop();
}

void ScreenHostVideo::stopSource()
{
    if (m_source) {
        m_source->stop();
        m_source.reset();
    }
}

std::shared_ptr<ScreenVideoEncoder> ScreenHostVideo::makeEncoder(VideoCodec codec, ScreenPixelSize size)
{
    const VideoCodec asked = (m_fellBackToH264 && viewerDecodesH264()) ? VideoCodec::h264 : codec;
    auto encoder = ScreenVideoEncoder::create(asked, size.width, size.height, viewerDecodesH264(), m_post,
                                              m_context->environment.clock);
    if (!encoder) {
        qCCritical(lcScreenHost, "Screen Sharing: no %s encoder for %s: %s", logName(asked), qPrintable(size.text()),
                   qPrintable(encoder.error().message));
        return nullptr;
    }
    return *encoder;
}

void ScreenHostVideo::startFirstCapture()
{
    const auto &env = m_context->environment;
    if (env.screenRecordingAllowed && !env.screenRecordingAllowed()) {
        m_links.post(Event::captureFailed(ScreenHostReason::needsScreenRecording));
        return;
    }
    m_lastWake = env.clock();
    if (env.wakeDisplays)
        env.wakeDisplays();
    const auto list = m_context->displayList();
    if (list.empty()) {
        m_links.post(Event::captureFailed(ScreenHostReason::couldNotStart));
        return;
    }
    m_encoder = makeEncoder(m_viewer->codec, list.front().encodingSize());
    if (!m_encoder) {
        m_links.post(Event::captureFailed(ScreenHostReason::couldNotStart));
        return;
    }
    m_display = list.front();
    m_displayIndex = 0;
    m_links.displayMoved(m_display->bounds);
    m_awaitingFirstPicture = true;
    startCaptureWhenAwake();
}

void ScreenHostVideo::startCaptureWhenAwake()
{
    if (!m_awaitingFirstPicture || m_tornDown || m_source || !m_display)
        return;
    const auto &env = m_context->environment;
    if (!env.displayIsAsleep || !env.displayIsAsleep(m_display->id)) {
        startCapture();
        return;
    }
    const double now = env.clock();
    if (!m_lastWake || now - *m_lastWake >= 1) {
        m_lastWake = now;
        if (env.wakeDisplays)
            env.wakeDisplays();
    }
    schedule(m_captureStartTimer, 0.2);
}

void ScreenHostVideo::startCapture()
{
    if (!m_display || !m_encoder)
        return;
    const int g = ++m_captureGeneration;
    m_source = m_context->environment.makeFrameSource();
    m_source->start(
        *m_display, m_encoder->size(), m_pointerFallback, m_post,
        [life = m_queue.owner, this, g](ScreenFrame frame) {
            if (auto keep = life.lock())
                captureFrame(frame, g);
        },
        [life = m_queue.owner, this, g](ScreenCaptureStop stop) {
            if (auto keep = life.lock())
                captureStopped(stop, g);
        });
}

void ScreenHostVideo::captureFrame(const ScreenFrame &frame, int generation)
{
    if (generation != m_captureGeneration || m_tornDown)
        return;
    switch (frame.status) {
    case ScreenFrameStatus::complete:
    case ScreenFrameStatus::started:
        if (!frame.picture)
            return;
        m_held = frame.picture;
        if (m_awaitingFirstPicture) {
            const auto list = m_context->displayList();
            if (list.empty() || adoptDisplay(list.front())) {
                m_awaitingFirstPicture = false;
                m_links.post(Event::captureStarted(screenDisplayInfos(list)));
            }
        } else if (m_pacer) {
            m_pacer->pictureArrived();
            pumpVideo();
        }
        return;
    case ScreenFrameStatus::blank:
    case ScreenFrameStatus::suspended:
        if (m_awaitingFirstPicture) {
            const double now = m_context->environment.clock();
            if (!m_lastWake || now - *m_lastWake >= 1) {
                m_lastWake = now;
                if (m_context->environment.wakeDisplays)
                    m_context->environment.wakeDisplays();
            }
        }
        return;
    case ScreenFrameStatus::idle:
        return;
    }
}

bool ScreenHostVideo::adoptDisplay(const ScreenDisplay &display)
{
    if (!m_display || !m_viewer)
        return true;
    if (display.id == m_display->id && m_encoder && display.encodingSize() == m_encoder->size()) {
        m_display = display;
        m_displayIndex = 0;
        m_links.displayMoved(display.bounds);
        return true;
    }
    m_held.reset();
    stopSource();
    ++m_captureGeneration;
    if (!m_encoder || m_encoder->size() != display.encodingSize()) {
        if (m_encoder)
            m_encoder->invalidate();
        m_encoder = makeEncoder(m_viewer->codec, display.encodingSize());
        if (!m_encoder) {
            m_links.post(Event::captureFailed(ScreenHostReason::couldNotStart));
            return false;
        }
    }
    m_display = display;
    m_displayIndex = 0;
    m_links.displayMoved(display.bounds);
    startCaptureWhenAwake();
    return false;
}

void ScreenHostVideo::captureStopped(ScreenCaptureStop stop, int generation)
{
    if (generation != m_captureGeneration || m_tornDown)
        return;
    m_source.reset();
    using K = ScreenCaptureStop::Kind;
    if (m_awaitingFirstPicture) {
        switch (stop.kind) {
        case K::failed:
            schedule(m_captureStartTimer, m_context->environment.captureRestartDelay);
            return;
        case K::permissionDenied:
            m_awaitingFirstPicture = false;
            m_links.post(Event::captureFailed(ScreenHostReason::needsScreenRecording));
            return;
        }
    }
    if (!m_isStreaming)
        return;
    switch (stop.kind) {
    case K::failed: {
        const double now = m_context->environment.clock();
        if (!m_captureRestartedAt || now - *m_captureRestartedAt >= 30) {
            m_captureRestartedAt = now;
            const int g = m_captureGeneration;
            const int delay = screenHostMilliseconds(m_context->environment.captureRestartDelay);
            QTimer::singleShot(delay, m_queue.object, [life = m_queue.owner, this, g] {
                auto keep = life.lock();
                if (keep && g == m_captureGeneration && m_isStreaming && !m_tornDown && !m_source)
                    startCapture();
            });
        } else {
            m_context->report(ScreenHostEvent::captureFailed(QStringLiteral("the screen capture stopped (error %1)").arg(stop.code)), m_context);
            m_links.post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        }
        return;
    }
    case K::permissionDenied:
        m_context->report(ScreenHostEvent::of(ScreenHostEvent::Kind::permissionLost), m_context);
        m_links.post(Event::captureFailed(ScreenHostReason::screenRecordingStopped));
        return;
    }
}

int64_t ScreenHostVideo::nextProbeStamp()
{
    m_lastProbe = std::max(m_lastProbe + 1, m_context->environment.wallClockMs());
    return m_lastProbe;
}

void ScreenHostVideo::sendProbe(int64_t stamp)
{
    m_connection.enqueue(Message(TestDelay{stamp, false, m_pacer ? m_pacer->roundTripMilliseconds() : 0u, 0}),
                         ScreenHostConnection::Outgoing::Kind::other);
}

void ScreenHostVideo::pumpVideo()
{
    while (m_isStreaming && !m_tornDown && m_pacer) {
        const double now = m_context->environment.clock();
        const auto backlog = m_connection.backlog();
        const auto d = m_pacer->decide(backlog.frames, backlog.bytes, now);
        switch (d.kind) {
        case ScreenStreamPacer::Decision::Kind::probe: {
            const int64_t stamp = nextProbeStamp();
            sendProbe(stamp);
            m_pacer->probeSent(stamp, now);
            continue;
        }
        case ScreenStreamPacer::Decision::Kind::wait:
            schedule(m_pacerTimer, d.until ? std::optional<double>(*d.until - now) : std::nullopt);
            return;
        case ScreenStreamPacer::Decision::Kind::encode:
            if (m_held && m_encoder) {
                auto encoder = m_encoder;
                const int epoch = m_videoEpoch;
                m_encoder->encode(m_held, d.key, [life = m_queue.owner, this, encoder, epoch](const ScreenVideoEncoder::Outcome &o) {
                    if (auto keep = life.lock())
                        encoded(o, encoder, epoch);
                });
            } else {
                m_pacer->encodeAbandoned();
            }
            return;
        }
    }
}

void ScreenHostVideo::encoded(const ScreenVideoEncoder::Outcome &o, const std::shared_ptr<ScreenVideoEncoder> &encoder,
                                int epoch)
{
    if (m_tornDown || epoch != m_videoEpoch || encoder != m_encoder || !m_pacer)
        return;
    switch (o.kind) {
    case ScreenVideoEncoder::Outcome::Kind::encoded: {
        VideoFrame vf;
        vf.codec = encoder->codec();
        vf.frames.push_back(o.frame);
        vf.display = m_displayIndex;
        m_connection.enqueue(Message(std::move(vf)), ScreenHostConnection::Outgoing::Kind::video);
        const int64_t stamp = nextProbeStamp();
        sendProbe(stamp);
        m_pacer->frameSent(stamp, m_context->environment.clock());
        m_encoderRebuilt = false;
        break;
    }
    case ScreenVideoEncoder::Outcome::Kind::dropped:
        m_pacer->encodeAbandoned();
        break;
    case ScreenVideoEncoder::Outcome::Kind::failed:
        m_pacer->encodeAbandoned();
        encoderFailed(o.status);
        break;
    }
    pumpVideo();
}

void ScreenHostVideo::encoderFailed(int status)
{
    const VideoCodec failed = m_encoder ? m_encoder->codec() : VideoCodec::h264;
    const ScreenPixelSize size = m_encoder ? m_encoder->size() : ScreenPixelSize{};
    qCCritical(lcScreenHost, "Screen Sharing: %s encoding failed (%d)", logName(failed), status);
    if (m_encoder)
        m_encoder->invalidate();
    m_encoder.reset();
    if (!m_encoderRebuilt) {
        m_encoderRebuilt = true;
        m_encoder = makeEncoder(failed, size);
    }
    if (!m_encoder && failed == VideoCodec::h265 && viewerDecodesH264()) {
        m_fellBackToH264 = true;
        m_encoder = makeEncoder(VideoCodec::h264, size);
    }
    if (m_encoder) {
        ++m_videoEpoch;
        if (m_pacer)
            m_pacer->encoderReplaced();
        return;
    }
    m_context->report(ScreenHostEvent::captureFailed(QStringLiteral("the video encoder failed (%1)").arg(status)), m_context);
    m_links.post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
}

void ScreenHostVideo::stopVideo()
{
    stopSource();
    ++m_captureGeneration;
    m_held.reset();
    ++m_videoEpoch;
    m_connection.dropQueuedVideo();
    if (m_pacer)
        m_pacer->restartVideo();
    schedule(m_pacerTimer, std::nullopt);
}

bool ScreenHostVideo::startVideo(int32_t index, VideoCodec codec)
{
    const auto list = m_context->displayList();
    if (index < 0 || index >= int32_t(list.size())) {
        m_links.post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        return false;
    }
    m_display = list[size_t(index)];
    m_displayIndex = index;
    m_links.displayMoved(m_display->bounds);
    if (!m_encoder || m_encoder->size() != m_display->encodingSize()) {
        if (m_encoder)
            m_encoder->invalidate();
        m_encoder = makeEncoder(codec, m_display->encodingSize());
        m_encoderRebuilt = false;
        if (!m_encoder) {
            m_links.post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
            return false;
        }
    }
    startCapture();
    return true;
}

void ScreenHostVideo::switchCodec(VideoCodec codec)
{
    ScreenPixelSize size;
    if (m_encoder) {
        size = m_encoder->size();
        m_encoder->invalidate();
    } else if (m_display) {
        size = m_display->encodingSize();
    } else {
        return;
    }
    m_fellBackToH264 = false;
    m_encoderRebuilt = false;
    m_encoder = makeEncoder(codec, size);
    ++m_videoEpoch;
    if (!m_encoder) {
        m_links.post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        return;
    }
    if (m_pacer)
        m_pacer->encoderReplaced();
    pumpVideo();
}

void ScreenHostVideo::displaysChanged(std::vector<ScreenDisplay> list)
{
    if (m_tornDown || !m_display || list.empty())
        return;
    if (m_awaitingFirstPicture) {
        adoptDisplay(list.front());
        return;
    }
    if (!m_isStreaming)
        return;
    int32_t index = 0;
    bool restart = true;
    auto it = std::find_if(list.begin(), list.end(), [&](const ScreenDisplay &d) { return d.id == m_display->id; });
    if (it != list.end()) {
        index = int32_t(it - list.begin());
        restart = !m_encoder || it->encodingSize() != m_encoder->size();
    }
    m_display = list[size_t(index)];
    m_displayIndex = index;
    m_links.displayMoved(m_display->bounds);
    m_links.post(Event::displaysChanged(screenDisplayInfos(list), index, restart));
}

} // namespace kestrow

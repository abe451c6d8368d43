#include "screenhost/ScreenHostSession.h"

#include "screenhost/ScreenHost.h"
#include "screenhost/ScreenHostDisplays.h"

#include <QDateTime>
#include <cmath>

namespace kestrow {

using namespace RustDesk;
using Event = ScreenHostProtocol::Event;
using Action = ScreenHostProtocol::Action;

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

std::shared_ptr<ScreenHostSession> ScreenHostSession::make(std::shared_ptr<ScreenHostContext> context,
                                                           std::weak_ptr<ScreenHost> host, ScreenHostPeer peer)
{
    std::shared_ptr<ScreenHostSession> s(new ScreenHostSession(std::move(context), std::move(host), std::move(peer)));
    s->m_queue.owner = s;
    std::weak_ptr<ScreenHostSession> weak = s;
    // The timers live on the queue thread with the queue object.
    QMetaObject::invokeMethod(
        s->m_queue.object,
        [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            ScreenHostSession *p = self.get();
            self->m_deadlineTimer = self->m_queue.makeTimer([p] { p->post(Event::of(Event::Kind::tick)); });
            self->m_pacerTimer = self->m_queue.makeTimer([p] { p->pumpVideo(); });
            self->m_captureStartTimer = self->m_queue.makeTimer([p] { p->startCaptureWhenAwake(); });
            self->m_connection.makeTimers();
        },
        Qt::QueuedConnection);
    return s;
}

ScreenHostSession::ScreenHostSession(std::shared_ptr<ScreenHostContext> context, std::weak_ptr<ScreenHost> host,
                                     ScreenHostPeer peer)
    : m_id(QUuid::createUuid()), m_context(std::move(context)), m_host(std::move(host)), m_peer(std::move(peer)),
      m_connection(m_queue, m_context,
                   {.received = [this](Message m) { post(Event::received(std::move(m))); },
                    .lost = [this] { tearDown(std::nullopt); },
                    .drained = [this] { pumpVideo(); },
                    .pauseReading = [this](std::function<void()> resume) { return m_input.ticket()->pauseIfBacklogged(std::move(resume)); },
                    .signingIn = [this] { return stage() == Stage::signingIn; }}),
      m_input(m_queue, m_context, m_connection)
{
    m_queue.object = new QObject;
    m_queue.object->moveToThread(ScreenHostQueues::next());
    m_queueHandle->object = m_queue.object;
    m_machine.emplace(m_context->host, makeHash(), m_context->environment.limits, m_context->environment.hevcAvailable,
                      m_context->control(), m_peer);
}

void ScreenHostSession::QueueHandle::post(std::function<void()> fn)
{
    std::lock_guard g(lock);
    if (alive)
        QMetaObject::invokeMethod(object, std::move(fn), Qt::QueuedConnection);
}

ScreenPost ScreenHostSession::poster() const
{
    return [h = m_queueHandle](std::function<void()> fn) { h->post(std::move(fn)); };
}

ScreenHostSession::~ScreenHostSession()
{
    {
        std::lock_guard g(m_queueHandle->lock);
        m_queueHandle->alive = false;
    }
    // The queue object takes the socket and timers with it, on its own thread.
    m_queue.object->deleteLater();
}

template <class F>
void ScreenHostSession::hop(F fn)
{
    QMetaObject::invokeMethod(m_queue.object, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); },
                              Qt::QueuedConnection);
}

bool ScreenHostSession::onQueue() const { return QThread::currentThread() == m_queue.object->thread(); }

ScreenHostSession::Stage ScreenHostSession::stage() const
{
    std::lock_guard g(m_lock);
    return m_stage;
}

std::optional<ScreenHostSession::ViewerKey> ScreenHostSession::key() const
{
    std::lock_guard g(m_lock);
    return m_key;
}

void ScreenHostSession::admitWith(const ViewerKey &key)
{
    std::lock_guard g(m_lock);
    m_key = key;
    if (m_stage == Stage::signingIn)
        m_stage = Stage::admitted;
}

RustDesk::Hash ScreenHostSession::makeHash()
{
    // Without the system's secure source the connection gets no challenge
    // and is ended before any sign-in (see connected): never a weaker source.
    const auto salt = secureRandomBytes(8);
    const auto challenge = secureRandomBytes(8);
    if (!salt || !challenge) {
        qCWarning(lcScreenHost, "Screen Sharing: no secure random bytes; refusing sign-ins on this connection");
        return {};
    }
    return {QString::fromLatin1(salt->toHex()), QString::fromLatin1(challenge->toHex())};
}

void ScreenHostSession::attach(qintptr fd, bool refusing)
{
    hop([fd, refusing](ScreenHostSession &s) {
        if (s.m_connection.attach(fd, s.shared_from_this()))
            s.connected(refusing);
    });
}

void ScreenHostSession::close(ScreenHostReason reason)
{
    if (onQueue()) {
        post(Event::close(reason));
        return;
    }
    QMetaObject::invokeMethod(
        m_queue.object, [self = shared_from_this(), reason] { self->post(Event::close(reason)); }, Qt::BlockingQueuedConnection);
}

void ScreenHostSession::closeLater(ScreenHostReason reason)
{
    hop([reason](ScreenHostSession &s) { s.post(Event::close(reason)); });
}

void ScreenHostSession::setInputAllowed(bool allowed)
{
    hop([allowed](ScreenHostSession &s) { s.post(Event::inputAllowed(allowed)); });
}

void ScreenHostSession::displaysChanged(std::vector<ScreenDisplay> list)
{
    hop([list = std::move(list)](ScreenHostSession &s) mutable { s.displaysChangedOnQueue(std::move(list)); });
}

// ---- Events and actions ----

void ScreenHostSession::post(Event event)
{
    m_pendingEvents.push_back(std::move(event));
    if (m_handling)
        return;
    m_handling = true;
    auto self = shared_from_this(); // actions may drop the last outside reference
    while (!m_pendingEvents.empty()) {
        Event e = std::move(m_pendingEvents.front());
        m_pendingEvents.pop_front();
        preStep(e);
        const double now = m_context->environment.clock();
        std::vector<Action> actions;
        {
            std::lock_guard g(m_context->signInLock);
            actions = m_machine->handle(e, m_context->signIn, now);
            for (const auto &a : actions)
                if (a.kind == Action::Kind::admit)
                    m_signInGeneration = m_context->signIn.generation;
        }
        execute(actions);
    }
    m_handling = false;
    armDeadline();
}

void ScreenHostSession::armDeadline()
{
    const double deadline = m_machine->pendingDeadline();
    if (!std::isfinite(deadline) || m_tornDown) {
        schedule(m_deadlineTimer, std::nullopt);
        return;
    }
    schedule(m_deadlineTimer, deadline - m_context->environment.clock());
}

void ScreenHostSession::preStep(const Event &event)
{
    if (event.kind != Event::Kind::received)
        return;
    if (const auto *misc = event.message.get<Misc>()) {
        if (const auto *o = std::get_if<OptionMessage>(&misc->value); o && o->supportedDecoding && m_isStreaming) {
            m_decoding = o->supportedDecoding;
            if (m_fellBackToH264 && m_decoding->h264 != 1)
                m_pendingEvents.push_back(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        }
    } else if (const auto *r = event.message.get<LoginRequest>(); r && stage() == Stage::signingIn) {
        m_decoding = r->option ? r->option->supportedDecoding : std::nullopt;
    }
}

void ScreenHostSession::execute(const std::vector<Action> &actions)
{
    for (const auto &a : actions) {
        switch (a.kind) {
        case Action::Kind::send:
            enqueue(a.message, Outgoing::Kind::other);
            break;
        case Action::Kind::report:
            m_context->report(a.event, m_context);
            break;
        case Action::Kind::admit:
            admit(a.viewer);
            break;
        case Action::Kind::startStreaming:
            startStreaming();
            break;
        case Action::Kind::startVideo:
            startVideo(a.display, a.codec);
            break;
        case Action::Kind::switchCodec:
            switchCodec(a.codec);
            break;
        case Action::Kind::echoed:
            if (m_pacer)
                m_pacer->acknowledge(a.delay.time, m_context->environment.clock());
            pumpVideo();
            break;
        case Action::Kind::input:
            m_input.handle(a.input);
            break;
        case Action::Kind::close:
            tearDown(a.reason);
            m_connection.beginClose();
            break;
        case Action::Kind::keyframe:
            if (m_pacer)
                m_pacer->requestKeyFrame();
            pumpVideo();
            break;
        case Action::Kind::stopVideo:
            stopVideo();
            break;
        case Action::Kind::releaseInput:
            m_input.release();
            break;
        }
    }
}

// ---- Reading ----

void ScreenHostSession::connected(bool refusing)
{
    post(Event::of(Event::Kind::connected));
    if (refusing)
        post(Event::close(ScreenHostReason::busy));
    else if (m_machine->hash().salt.isEmpty())
        post(Event::close(ScreenHostReason::couldNotStart)); // no secure challenge: no sign-in at all
    if (m_connection.closing() != Closing::closed)
        m_connection.requestRead();
}

void ScreenHostSession::tearDown(std::optional<QString> reason)
{
    if (m_tornDown)
        return;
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
    for (QTimer *t : {m_pacerTimer, m_deadlineTimer, m_captureStartTimer})
        if (t)
            t->stop();
    m_connection.tearDown();
    m_input.tearDown();
    {
        std::lock_guard g(m_lock);
        m_stage = Stage::ended;
    }
    if (m_joined)
        m_context->report(ScreenHostEvent::left(m_id, reason), m_context);
    if (auto host = m_host.lock())
        host->remove(this);
}

// ---- Media ----

void ScreenHostSession::stopSource()
{
    if (m_source) {
        m_source->stop();
        m_source.reset();
    }
}

std::shared_ptr<ScreenVideoEncoder> ScreenHostSession::makeEncoder(VideoCodec codec, ScreenPixelSize size)
{
    const VideoCodec asked = (m_fellBackToH264 && viewerDecodesH264()) ? VideoCodec::h264 : codec;
    auto encoder = ScreenVideoEncoder::create(asked, size.width, size.height, viewerDecodesH264(), poster(),
                                              m_context->environment.clock);
    if (!encoder) {
        qCCritical(lcScreenHost, "Screen Sharing: no %s encoder for %s: %s", logName(asked), qPrintable(size.text()),
                   qPrintable(encoder.error().message));
        return nullptr;
    }
    return *encoder;
}

void ScreenHostSession::admit(const ScreenHostProtocol::Viewer &viewer)
{
    m_viewer = viewer;
    auto host = m_host.lock();
    if (!host) {
        post(Event::captureFailed(ScreenHostReason::couldNotStart));
        return;
    }
    switch (host->admit(shared_from_this(), {viewer.myId, viewer.sessionId}, m_signInGeneration)) {
    case ScreenHostAdmission::tooManyViewers:
        post(Event::of(Event::Kind::capRejected));
        return;
    case ScreenHostAdmission::signInChanged:
        post(Event::close(ScreenHostReason::settingsChanged));
        return;
    case ScreenHostAdmission::stopped:
        post(Event::captureFailed(ScreenHostReason::couldNotStart));
        return;
    case ScreenHostAdmission::admitted:
        break;
    }
    const auto &env = m_context->environment;
    if (env.screenRecordingAllowed && !env.screenRecordingAllowed()) {
        post(Event::captureFailed(ScreenHostReason::needsScreenRecording));
        return;
    }
    m_lastWake = env.clock();
    if (env.wakeDisplays)
        env.wakeDisplays();
    const auto list = m_context->displayList();
    if (list.empty()) {
        post(Event::captureFailed(ScreenHostReason::couldNotStart));
        return;
    }
    m_encoder = makeEncoder(viewer.codec, list.front().encodingSize());
    if (!m_encoder) {
        post(Event::captureFailed(ScreenHostReason::couldNotStart));
        return;
    }
    m_display = list.front();
    m_displayIndex = 0;
    m_input.setDisplay(m_display->bounds);
    m_awaitingFirstPicture = true;
    startCaptureWhenAwake();
}

void ScreenHostSession::startCaptureWhenAwake()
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

void ScreenHostSession::startCapture()
{
    if (!m_display || !m_encoder)
        return;
    const int g = ++m_captureGeneration;
    m_source = m_context->environment.makeFrameSource();
    std::weak_ptr<ScreenHostSession> weak = weak_from_this();
    m_source->start(
        *m_display, m_encoder->size(), m_pointerFallback, poster(),
        [weak, g](ScreenFrame frame) {
            if (auto s = weak.lock())
                s->captureFrame(frame, g);
        },
        [weak, g](ScreenCaptureStop stop) {
            if (auto s = weak.lock())
                s->captureStopped(stop, g);
        });
}

void ScreenHostSession::captureFrame(const ScreenFrame &frame, int generation)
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
                post(Event::captureStarted(screenDisplayInfos(list)));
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

bool ScreenHostSession::adoptDisplay(const ScreenDisplay &display)
{
    if (!m_display || !m_viewer)
        return true;
    if (display.id == m_display->id && m_encoder && display.encodingSize() == m_encoder->size()) {
        m_display = display;
        m_displayIndex = 0;
        m_input.setDisplay(display.bounds);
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
            post(Event::captureFailed(ScreenHostReason::couldNotStart));
            return false;
        }
    }
    m_display = display;
    m_displayIndex = 0;
    m_input.setDisplay(display.bounds);
    startCaptureWhenAwake();
    return false;
}

void ScreenHostSession::captureStopped(ScreenCaptureStop stop, int generation)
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
            post(Event::captureFailed(ScreenHostReason::needsScreenRecording));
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
            QTimer::singleShot(screenHostMilliseconds(m_context->environment.captureRestartDelay), m_queue.object, [weak = weak_from_this(), g] {
                auto s = weak.lock();
                if (s && g == s->m_captureGeneration && s->m_isStreaming && !s->m_tornDown && !s->m_source)
                    s->startCapture();
            });
        } else {
            m_context->report(ScreenHostEvent::captureFailed(QStringLiteral("the screen capture stopped (error %1)").arg(stop.code)), m_context);
            post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        }
        return;
    }
    case K::permissionDenied:
        m_context->report(ScreenHostEvent::of(ScreenHostEvent::Kind::permissionLost), m_context);
        post(Event::captureFailed(ScreenHostReason::screenRecordingStopped));
        return;
    }
}

void ScreenHostSession::startStreaming()
{
    if (!m_viewer || !m_encoder || !m_display)
        return;
    m_isStreaming = true;
    {
        std::lock_guard g(m_lock);
        m_stage = Stage::streaming;
    }
    const auto &env = m_context->environment;
    m_pacer.emplace(env.pacing, env.clock(), bool(m_held));
    m_input.start(m_display->bounds);
    m_joined = true;
    ScreenViewer v{m_id, m_viewer->name, m_viewer->platform, m_viewer->myId, QDateTime::currentDateTimeUtc(),
                   m_encoder->codec(), m_encoder->size().width, m_encoder->size().height};
    m_context->report(ScreenHostEvent::joined(v), m_context);
    if (env.pointer) {
        m_input.follow(env.pointer, [this](const ScreenPointerState &state) { pointerChanged(state, false); });
        pointerChanged(env.pointer->current(), true);
    }
    pumpVideo();
}

void ScreenHostSession::pointerChanged(const ScreenPointerState &state, bool force)
{
    if (m_tornDown)
        return;
    if (state.fallback != m_pointerFallback) {
        m_pointerFallback = state.fallback;
        if (m_source)
            m_source->setShowsCursor(state.fallback);
    }
    if (!m_isStreaming || !m_display)
        return;
    m_input.showPointer(state, m_display->bounds, force);
}

int64_t ScreenHostSession::nextProbeStamp()
{
    m_lastProbe = std::max(m_lastProbe + 1, m_context->environment.wallClockMs());
    return m_lastProbe;
}

void ScreenHostSession::sendProbe(int64_t stamp)
{
    enqueue(Message(TestDelay{stamp, false, m_pacer ? m_pacer->roundTripMilliseconds() : 0u, 0}), Outgoing::Kind::other);
}

void ScreenHostSession::pumpVideo()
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
                std::weak_ptr<ScreenHostSession> weak = weak_from_this();
                auto encoder = m_encoder;
                const int epoch = m_videoEpoch;
                m_encoder->encode(m_held, d.key, [weak, encoder, epoch](const ScreenVideoEncoder::Outcome &o) {
                    if (auto s = weak.lock())
                        s->encoded(o, encoder, epoch);
                });
            } else {
                m_pacer->encodeAbandoned();
            }
            return;
        }
    }
}

void ScreenHostSession::encoded(const ScreenVideoEncoder::Outcome &o, const std::shared_ptr<ScreenVideoEncoder> &encoder,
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
        enqueue(Message(std::move(vf)), Outgoing::Kind::video);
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

void ScreenHostSession::encoderFailed(int status)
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
    post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
}

void ScreenHostSession::stopVideo()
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

void ScreenHostSession::startVideo(int32_t index, VideoCodec codec)
{
    const auto list = m_context->displayList();
    if (index < 0 || index >= int32_t(list.size())) {
        post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        return;
    }
    m_display = list[size_t(index)];
    m_displayIndex = index;
    m_input.setDisplay(m_display->bounds);
    if (!m_encoder || m_encoder->size() != m_display->encodingSize()) {
        if (m_encoder)
            m_encoder->invalidate();
        m_encoder = makeEncoder(codec, m_display->encodingSize());
        m_encoderRebuilt = false;
        if (!m_encoder) {
            post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
            return;
        }
    }
    startCapture();
    if (m_context->environment.pointer)
        pointerChanged(m_context->environment.pointer->current(), true);
    pumpVideo();
}

void ScreenHostSession::switchCodec(VideoCodec codec)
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
        post(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        return;
    }
    if (m_pacer)
        m_pacer->encoderReplaced();
    pumpVideo();
}

void ScreenHostSession::displaysChangedOnQueue(std::vector<ScreenDisplay> list)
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
    m_input.setDisplay(m_display->bounds);
    post(Event::displaysChanged(screenDisplayInfos(list), index, restart));
}

} // namespace kestrow

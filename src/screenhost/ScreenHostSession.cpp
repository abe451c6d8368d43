#include "screenhost/ScreenHostSession.h"

#include "screenhost/ScreenHost.h"
#include "screenhost/ScreenHostDisplays.h"

#include <QDateTime>
#include <cmath>

namespace kestrow {

using namespace RustDesk;
using Event = ScreenHostProtocol::Event;
using Action = ScreenHostProtocol::Action;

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
            self->m_connection.makeTimers();
            self->m_video.makeTimers();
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
                    .drained = [this] { m_video.pumpVideo(); },
                    .pauseReading = [this](std::function<void()> resume) {
                        return m_input.ticket()->pauseIfBacklogged(std::move(resume));
                    },
                    .signingIn = [this] { return stage() == Stage::signingIn; }}),
      m_video(m_queue, poster(), m_context, m_connection,
              {.post = [this](Event e) { post(std::move(e)); },
               .displayMoved = [this](QRectF bounds) { m_input.setDisplay(bounds); }}),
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
    hop([list = std::move(list)](ScreenHostSession &s) mutable { s.m_video.displaysChanged(std::move(list)); });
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
        if (const auto *o = std::get_if<OptionMessage>(&misc->value); o && o->supportedDecoding && m_video.streaming()) {
            m_video.setDecoding(o->supportedDecoding);
            if (m_video.lostH264Fallback())
                m_pendingEvents.push_back(Event::captureFailed(ScreenHostReason::couldNotKeepSharing));
        }
    } else if (const auto *r = event.message.get<LoginRequest>(); r && stage() == Stage::signingIn) {
        m_video.setDecoding(r->option ? r->option->supportedDecoding : std::nullopt);
    }
}

void ScreenHostSession::execute(const std::vector<Action> &actions)
{
    for (const auto &a : actions) {
        switch (a.kind) {
        case Action::Kind::send:
            m_connection.enqueue(a.message, Outgoing::Kind::other);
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
            m_video.switchCodec(a.codec);
            break;
        case Action::Kind::echoed:
            m_video.echoed(a.delay.time);
            break;
        case Action::Kind::input:
            m_input.handle(a.input);
            break;
        case Action::Kind::close:
            tearDown(a.reason);
            m_connection.beginClose();
            break;
        case Action::Kind::keyframe:
            m_video.requestKeyFrame();
            break;
        case Action::Kind::stopVideo:
            m_video.stopVideo();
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
    m_video.tearDown();
    if (m_deadlineTimer)
        m_deadlineTimer->stop();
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

// ---- Wiring the parts ----

void ScreenHostSession::admit(const ScreenHostProtocol::Viewer &viewer)
{
    m_video.setViewer(viewer);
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
    m_video.startFirstCapture();
}

void ScreenHostSession::startStreaming()
{
    if (!m_video.canStream())
        return;
    m_video.startStreaming();
    {
        std::lock_guard g(m_lock);
        m_stage = Stage::streaming;
    }
    const auto &env = m_context->environment;
    const auto &viewer = *m_video.viewer();
    const auto &encoder = *m_video.encoder();
    m_input.start(m_video.display()->bounds);
    m_joined = true;
    ScreenViewer v{m_id, viewer.name, viewer.platform, viewer.myId, QDateTime::currentDateTimeUtc(),
                   encoder.codec(), encoder.size().width, encoder.size().height};
    m_context->report(ScreenHostEvent::joined(v), m_context);
    if (env.pointer) {
        m_input.follow(env.pointer, [this](const ScreenPointerState &state) { pointerChanged(state, false); });
        pointerChanged(env.pointer->current(), true);
    }
    m_video.pumpVideo();
}

void ScreenHostSession::startVideo(int32_t index, VideoCodec codec)
{
    if (!m_video.startVideo(index, codec))
        return;
    if (m_context->environment.pointer)
        pointerChanged(m_context->environment.pointer->current(), true);
    m_video.pumpVideo();
}

void ScreenHostSession::pointerChanged(const ScreenPointerState &state, bool force)
{
    if (m_tornDown)
        return;
    m_video.setPointerFallback(state.fallback);
    if (!m_video.streaming() || !m_video.display())
        return;
    m_input.showPointer(state, m_video.display()->bounds, force);
}

} // namespace kestrow

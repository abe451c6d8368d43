#include "screenhost/ScreenHost.h"

#include <QCoreApplication>
#include <unistd.h>

namespace kestrow {

namespace {
// The accept callback holds the host only weakly, through this slot.
struct Slot {
    std::mutex lock;
    std::weak_ptr<ScreenHost> host;
};
} // namespace

std::expected<std::shared_ptr<ScreenHost>, ScreenHostListener::Error>
ScreenHost::start(ScreenHostConfiguration configuration, ScreenHostEnvironment environment)
{
    const auto displays = environment.displays ? environment.displays() : std::vector<ScreenDisplay>{};
    const double dci = environment.doubleClickInterval ? environment.doubleClickInterval() : 0.4;
    const bool control = environment.inputControlAllowed ? environment.inputControlAllowed() : false;
    auto context = std::make_shared<ScreenHostContext>(
        ScreenHostProtocol::Host{configuration.username, configuration.macName}, std::move(environment), dci,
        std::move(configuration.onEvent), configuration.password, displays, control);

    auto slot = std::make_shared<Slot>();
    auto listener = ScreenHostListener::bind(configuration.preferredPort, [slot](qintptr fd) {
        std::shared_ptr<ScreenHost> host;
        {
            std::lock_guard g(slot->lock);
            host = slot->host.lock();
        }
        return host && host->accept(fd);
    });
    if (!listener)
        return std::unexpected(listener.error());

    std::shared_ptr<ScreenHost> host(new ScreenHost);
    host->m_port = (*listener)->port();
    host->m_context = context;
    host->m_listener = std::move(*listener);
    {
        std::lock_guard g(slot->lock);
        slot->host = host;
    }
    if (host->m_context->environment.watchDisplays) {
        std::weak_ptr<ScreenHost> weak = host;
        auto watch = host->m_context->environment.watchDisplays([weak] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak] {
                    if (auto h = weak.lock())
                        h->displaysChanged();
                },
                Qt::QueuedConnection);
        });
        std::unique_lock g(host->m_lock);
        if (host->m_stopped) {
            g.unlock();
            if (watch)
                watch->stop();
        } else {
            host->m_watch = std::move(watch);
        }
    }
    return host;
}

ScreenHost::~ScreenHost() { stop(ScreenHostReason::sharingTurnedOff); }

int ScreenHost::sessionCount() const
{
    std::lock_guard g(m_lock);
    return int(m_sessions.size());
}

bool ScreenHost::accept(qintptr fd)
{
    const auto &env = m_context->environment;
    ScreenHostPeer peer = env.peerOf ? env.peerOf(fd) : screenHostPeerOf(fd);
    std::shared_ptr<ScreenHostSession> session;
    bool refusing = false;
    {
        // The session reads the control setting as it is made; making it and
        // joining the table under the lock that a change of the setting also
        // holds leaves no moment in which a new session misses the change.
        std::lock_guard g(m_lock);
        if (m_stopped)
            return false;
        session = ScreenHostSession::make(m_context, weak_from_this(), peer);
        int signingIn = 0, others = 0;
        for (const auto &[id, s] : m_sessions)
            if (s->stage() == ScreenHostSession::Stage::signingIn) {
                ++signingIn;
                others += !s->peer().owner;
            }
        // Others cannot fill the places kept for the owner's own devices.
        if (signingIn >= kMaxSigningIn || (!peer.owner && others >= kMaxSigningIn - kOwnerSigningIn))
            refusing = true; // not in the table: it counts against no limit
        else
            m_sessions.emplace(session->id(), session);
    }
    session->attach(fd, refusing);
    return true;
}

ScreenHostAdmission ScreenHost::admit(const std::shared_ptr<ScreenHostSession> &session,
                                      const ScreenHostSession::ViewerKey &key, int generation)
{
    std::vector<std::shared_ptr<ScreenHostSession>> replaced;
    {
        std::lock_guard g(m_lock);
        if (m_stopped)
            return ScreenHostAdmission::stopped;
        {
            std::lock_guard s(m_context->signInLock);
            if (m_context->signIn.generation != generation)
                return ScreenHostAdmission::signInChanged;
        }
        int others = 0;
        for (const auto &[id, s] : m_sessions) {
            if (s == session)
                continue;
            const auto stage = s->stage();
            if (stage != ScreenHostSession::Stage::admitted && stage != ScreenHostSession::Stage::streaming)
                continue;
            ++others;
            if (s->key() == key)
                replaced.push_back(s);
        }
        if (others - int(replaced.size()) >= kMaxViewers)
            return ScreenHostAdmission::tooManyViewers;
        for (const auto &s : replaced)
            m_sessions.erase(s->id());
        session->admitWith(key);
    }
    for (const auto &s : replaced)
        s->closeLater(ScreenHostReason::endedAtMac);
    return ScreenHostAdmission::admitted;
}

void ScreenHost::remove(const ScreenHostSession *session)
{
    std::lock_guard g(m_lock);
    if (auto it = m_sessions.find(session->id()); it != m_sessions.end() && it->second.get() == session)
        m_sessions.erase(it);
}

void ScreenHost::setPassword(const QString &password)
{
    const double now = m_context->environment.clock();
    {
        std::lock_guard g(m_context->signInLock);
        if (password == m_context->signIn.password)
            return;
        m_context->signIn.setPassword(password, now);
    }
    std::vector<std::shared_ptr<ScreenHostSession>> targets;
    {
        std::lock_guard g(m_lock);
        for (const auto &[id, s] : m_sessions) {
            const auto stage = s->stage();
            if (stage == ScreenHostSession::Stage::admitted || stage == ScreenHostSession::Stage::streaming)
                targets.push_back(s);
        }
    }
    for (const auto &s : targets)
        s->closeLater(ScreenHostReason::settingsChanged);
}

void ScreenHost::setControlAllowed(bool allowed)
{
    std::vector<std::shared_ptr<ScreenHostSession>> all;
    {
        std::lock_guard g(m_lock);
        m_context->setControl(allowed);
        for (const auto &[id, s] : m_sessions)
            all.push_back(s);
    }
    for (const auto &s : all)
        s->setInputAllowed(allowed);
}

void ScreenHost::disconnect(const QUuid &id, ScreenHostReason reason)
{
    std::shared_ptr<ScreenHostSession> s;
    {
        std::lock_guard g(m_lock);
        if (auto it = m_sessions.find(id); it != m_sessions.end())
            s = it->second;
    }
    if (s)
        s->close(reason);
}

void ScreenHost::closeAll(ScreenHostReason reason)
{
    std::vector<std::shared_ptr<ScreenHostSession>> all;
    {
        std::lock_guard g(m_lock);
        for (const auto &[id, s] : m_sessions)
            all.push_back(s);
    }
    for (const auto &s : all)
        s->inputTicket()->cancel();
    for (const auto &s : all)
        s->close(reason);
}

void ScreenHost::stop(ScreenHostReason reason)
{
    std::vector<std::shared_ptr<ScreenHostSession>> all;
    std::unique_ptr<ScreenDisplayWatch> watch;
    {
        std::lock_guard g(m_lock);
        if (m_stopped)
            return;
        m_stopped = true;
        for (const auto &[id, s] : m_sessions)
            all.push_back(s);
        m_sessions.clear();
        watch = std::move(m_watch);
    }
    m_context->silence();
    if (m_listener)
        m_listener->stop();
    if (watch)
        watch->stop();
    for (const auto &s : all)
        s->inputTicket()->cancel();
    for (const auto &s : all)
        s->close(reason);
}

void ScreenHost::displaysChanged()
{
    auto list = m_context->environment.displays ? m_context->environment.displays() : std::vector<ScreenDisplay>{};
    m_context->setDisplayList(list);
    std::vector<std::shared_ptr<ScreenHostSession>> all;
    {
        std::lock_guard g(m_lock);
        for (const auto &[id, s] : m_sessions)
            all.push_back(s);
    }
    for (const auto &s : all)
        s->displaysChanged(list);
}

} // namespace kestrow

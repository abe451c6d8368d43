// The remote-desktop model while a connection is open: inbound messages, the
// ping, the end of the inbound sequence, and the sign-in actions.
#include "remotedesktop/client/RemoteDesktopClientModel.h"

#include "platform/Keychain.h"
#include "remotedesktop/client/BootClock.h"

#include <QDateTime>
#include <limits>

namespace kestrow {

using Kind = RemoteDesktopClientModel::Phase::Kind;
using ProblemKind = RemoteDesktopProblem::Kind;
using namespace RustDesk;

void RemoteDesktopClientModel::handle(const Message &message, int g)
{
    if (g != m_generation)
        return;
    if (const auto *delay = message.get<TestDelay>()) {
        if (!delay->fromClient)
            return;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // An echo so far off that the difference does not fit is dropped.
        qint64 diff = 0;
        if (__builtin_sub_overflow(now, delay->time, &diff))
            return;
        m_roundTripMs = diff < 1 ? 0 : diff;
        Q_EMIT changed();
    } else if (const auto *response = message.get<LoginResponse>()) {
        if (m_login)
            apply(m_login->handle(RustDeskLogin::Event::ofResponse(*response)));
    } else if (const auto *hash = message.get<Hash>()) {
        m_hashTimer->stop();
        if (m_login)
            apply(m_login->handle(RustDeskLogin::Event::ofHash(*hash)));
    } else if (const auto *data = message.get<CursorData>()) {
        if (data->width < 1 || data->width > kMaxCursorSide || data->height < 1 || data->height > kMaxCursorSide
            || uint32_t(data->hotX) >= uint32_t(data->width) || uint32_t(data->hotY) >= uint32_t(data->height))
            return;
        std::optional<RemoteCursor> shape = remoteCursorFromData(*data);
        if (!shape)
            return;
        m_cursors.insert(data->id, shape->image, shape->hotSpot);
        m_renderer->cursor = *shape;
        if (m_renderer->onCursorChange)
            m_renderer->onCursorChange();
    } else if (const auto *position = message.get<CursorPosition>()) {
        const QPointF p(position->x, position->y);
        if (m_renderer->cursorPosition && *m_renderer->cursorPosition == p)
            return;
        m_renderer->cursorPosition = p;
        if (m_renderer->onCursorChange)
            m_renderer->onCursorChange();
    } else if (const auto *cursorId = message.get<CursorId>()) {
        const RemoteCursor *shape = m_cursors.shape(cursorId->id);
        if (!shape)
            return;
        m_cursors.touch(cursorId->id);
        m_renderer->cursor = *m_cursors.shape(cursorId->id);
        if (m_renderer->onCursorChange)
            m_renderer->onCursorChange();
    } else if (const auto *misc = message.get<Misc>()) {
        handleMisc(*misc);
    } else if (const auto *box = message.get<MessageBox>()) {
        QStringList parts;
        if (!box->title.isEmpty())
            parts << box->title;
        if (!box->text.isEmpty())
            parts << box->text;
        if (!parts.isEmpty()) {
            m_notice = parts.join(QStringLiteral(": "));
            Q_EMIT changed();
        }
    } else if (const auto *info = message.get<PeerInfo>()) {
        if (m_phase.kind != Kind::streaming || info->displays.empty())
            return;
        RemotePeer next = RemotePeer::fromPeerInfo(*info);
        if (m_peer && m_peer->current >= 0 && size_t(m_peer->current) < next.displays.size())
            next.current = m_peer->current;
        m_peer = std::move(next);
        Q_EMIT changed();
    }
}

void RemoteDesktopClientModel::handleMisc(const Misc &misc)
{
    if (const auto *reason = std::get_if<CloseReason>(&misc.value)) {
        const QString text =
            reason->text.isEmpty() ? QStringLiteral("The remote computer closed the session.") : reason->text;
        ++m_generation;
        close();
        setPhase(m_visible ? Phase::ended(text) : Phase::of(Kind::paused));
    } else if (const auto *permission = std::get_if<PermissionInfo>(&misc.value)) {
        if (permission->permission == 0 && m_keyboardAllowed != permission->enabled) {
            m_keyboardAllowed = permission->enabled;
            Q_EMIT changed();
        }
    } else if (const auto *sw = std::get_if<SwitchDisplay>(&misc.value)) {
        if (!m_peer)
            return;
        const int i = sw->display;
        const int count = int(m_peer->displays.size());
        if (i >= 0 && i < count) {
            DisplayInfo &d = m_peer->displays[size_t(i)];
            d.x = sw->x;
            d.y = sw->y;
            d.width = sw->width;
            d.height = sw->height;
            d.cursorEmbedded = sw->cursorEmbedded;
            d.online = true;
        } else if (i == count) {
            DisplayInfo d;
            d.x = sw->x;
            d.y = sw->y;
            d.width = sw->width;
            d.height = sw->height;
            d.cursorEmbedded = sw->cursorEmbedded;
            d.online = true;
            m_peer->displays.push_back(d);
        } else {
            return;
        }
        m_peer->current = i;
        Q_EMIT changed();
        m_pipeline->selectDisplay(uint32_t(i));
    }
}

void RemoteDesktopClientModel::connectionEnded(const std::optional<Error> &error, int g)
{
    if (g != m_generation)
        return;
    m_connectionOpen = false;
    m_hashTimer->stop();
    m_pingTimer->stop();
    {
        std::lock_guard guard(m_pipeline->lock);
        m_pipeline->disable();
    }
    m_connection.reset();
    const QString loss = lossText(error, provisioned());
    switch (m_phase.kind) {
    case Kind::connecting:
        if (m_login && m_login->hash())
            fail(RemoteDesktopProblem::withText(ProblemKind::protocolError, loss));
        else
            fail(RemoteDesktopProblem::withPort(ProblemKind::noAnswer, m_port));
        break;
    case Kind::signingIn:
    case Kind::awaitingApproval:
    case Kind::streaming:
        setPhase(m_visible ? Phase::ended(loss) : Phase::of(Kind::paused));
        break;
    default:
        break;
    }
}

void RemoteDesktopClientModel::startPing()
{
    m_pingTimer->stop();
    m_pingTimer->start(m_services.pingInterval, true);
}

void RemoteDesktopClientModel::pingTick()
{
    if (m_phase.kind != Kind::streaming || !m_connection) {
        m_pingTimer->stop();
        return;
    }
    m_connection->send(TestDelay{QDateTime::currentMSecsSinceEpoch(), true, 0, 0});
    std::optional<uint32_t> stalled;
    {
        std::lock_guard guard(m_pipeline->lock);
        stalled = m_pipeline->refreshIfStalled(std::chrono::seconds(2));
    }
    if (stalled)
        m_connection->send(Misc{RefreshVideoDisplay{int32_t(*stalled)}});
}

// --- sign-in ----------------------------------------------------------------------

void RemoteDesktopClientModel::submitPassword(const QString &password, bool remember)
{
    if (m_connectionOpen && m_login) {
        setPhase(Phase::of(Kind::signingIn));
        apply(m_login->handle(RustDeskLogin::Event::ofPassword(password, remember)));
        return;
    }
    m_pendingTyped = std::make_pair(password, remember);
    connect();
}

void RemoteDesktopClientModel::submitCode(const QString &code)
{
    if (m_connectionOpen && m_login) {
        setPhase(Phase::of(Kind::signingIn));
        apply(m_login->handle(RustDeskLogin::Event::ofCode(code)));
        return;
    }
    connect();
}

void RemoteDesktopClientModel::storePassword(const QString &password)
{
    // One write replaces any earlier item. A password the store could not
    // keep (no Secret Service, a locked keyring) is not reported as saved.
    const auto written = keychain().write(credentials().keychainKey, password);
    const bool saved = written ? true : keychain().contains(credentials().keychainKey).value_or(false);
    if (m_hasSavedPassword != saved) {
        m_hasSavedPassword = saved;
        Q_EMIT changed();
    }
}

void RemoteDesktopClientModel::apply(const std::vector<RustDeskLogin::Action> &actions)
{
    using AK = RustDeskLogin::Action::Kind;
    for (const RustDeskLogin::Action &action : actions) {
        switch (action.kind) {
        case AK::send:
            if (m_connection)
                m_connection->send(action.message);
            if (action.message.get<LoginRequest>())
                setPhase(Phase::of(Kind::signingIn));
            break;
        case AK::askPassword:
            if (!provisioned()) {
                setPhase(Phase::password(action.error));
                break;
            }
            if (action.error)
                m_rejectedPassword = m_signInPassword;
            fail(RemoteDesktopProblem::plain(ProblemKind::screenSharingChanged));
            break;
        case AK::askCode:
            setPhase(Phase::twoFactor(action.error));
            break;
        case AK::authorized: {
            m_rejectedPassword.reset();
            if (action.peerInfo.displays.empty()) {
                fail(RemoteDesktopProblem::plain(ProblemKind::noDisplay));
                break;
            }
            m_peer = RemotePeer::fromPeerInfo(action.peerInfo);
            setPhase(Phase::of(Kind::streaming));
            Q_EMIT changed();
            {
                std::lock_guard guard(m_pipeline->lock);
                m_pipeline->enable(uint32_t(m_peer->current));
            }
            {
                std::lock_guard guard(m_pipeline->decoder.lock);
                m_pipeline->decoder.reset(false);
            }
            startPing();
            break;
        }
        case AK::rejected:
            fail(RemoteDesktopProblem::withText(ProblemKind::loginRejected, action.text));
            break;
        case AK::rememberForSession:
            credentials().session = action.text;
            break;
        case AK::storePassword:
            storePassword(action.text);
            break;
        case AK::awaitApproval:
            if (provisioned())
                fail(RemoteDesktopProblem::plain(ProblemKind::screenSharingChanged));
            else
                setPhase(Phase::of(Kind::awaitingApproval));
            break;
        case AK::forgetStoredPassword: {
            credentials().session.reset();
            (void)keychain().remove(credentials().keychainKey);
            const bool stillSaved = keychain().contains(credentials().keychainKey).value_or(false);
            if (m_hasSavedPassword != stillSaved) {
                m_hasSavedPassword = stillSaved;
                Q_EMIT changed();
            }
            break;
        }
        }
    }
}

} // namespace kestrow

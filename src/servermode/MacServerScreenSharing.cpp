// The screen-sharing side of MacServerController: the switch, the password,
// the screen host's start and teardown, permissions, viewers and events.
#include "servermode/MacServerController.h"

#include "platform/UserDefaults.h"
#include "screenhost/ScreenHostSignIn.h"

#include <QCoroFuture>

namespace kestrow {

std::optional<QString> MacServerController::makeScreenPassword(
    const std::function<std::optional<QByteArray>(int)> &random)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789");
    constexpr int length = 20;
    QString out;
    while (out.size() < length) {
        // Only the secure source: a password from a guessable generator is
        // worse than no screen sharing.
        const std::optional<QByteArray> bytes = random(length - int(out.size()));
        if (!bytes || bytes->isEmpty())
            return std::nullopt;
        for (const char c : *bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 224)
                continue;
            out.append(alphabet.at(b % 56));
            if (out.size() == length)
                break;
        }
    }
    return out;
}

void MacServerController::setScreenSharing(bool on)
{
    if (on == m_screenSharingEnabled && !m_screenSharingError)
        return;
    m_screenSharingError.reset();
    if (!on) {
        stopScreenSharing(ScreenHostReason::sharingTurnedOff, std::nullopt, QStringLiteral("Screen Sharing off"));
        emit changed();
        return;
    }
    if (m_deps.isSandboxed) {
        m_screenSharingError = MacServerError::screenSharingUnsupported();
        emit changed();
        return;
    }
    if (m_state.kind != State::Kind::on) {
        m_screenSharingError = QStringLiteral("Turn on Server Mode first.");
        emit changed();
        return;
    }
    refreshPermissions();
    if (!m_screenRecordingAllowed)
        m_deps.requestScreenRecording();
    if (!m_inputControlAllowed)
        m_deps.requestInputControl();
    emit changed();
    (void)runScreenStart(true, true);
}

QCoro::Task<> MacServerController::runScreenStart(bool newPassword, bool publishAfter)
{
    QPointer<MacServerController> self(this);
    tearDownScreenHost(ScreenHostReason::settingsChanged);
    const int g = m_screenGeneration;
    m_screenSharingBusy = true;
    emit changed();

    std::optional<QString> password;
    bool failed = false;
    if (!newPassword) {
        Result<std::optional<QString>> stored = m_deps.loadScreenPassword();
        if (!stored) {
            // A locked keyring: the stored password stays; sharing waits for
            // the next start rather than handing out a new one.
            screenSharingFailed(stored.error().message);
            failed = true;
        } else if (*stored && !(*stored)->isEmpty()) {
            password = **stored;
        }
    }
    if (!failed && !password) {
        password = makeScreenPassword(m_deps.secureRandom);
        if (!password) {
            screenSharingFailed(QStringLiteral("Couldn't start screen sharing: the system's random source failed."));
            failed = true;
        } else if (!m_deps.saveScreenPassword(*password)) {
            screenSharingFailed(MacServerError::screenPasswordKeychain());
            failed = true;
        }
    }

    if (!failed) {
        m_screenPassword = password;
        ScreenHostConfiguration config;
        config.password = *password;
        if (auto port = m_defaults->integerValue(serverkeys::screenPort); port && *port > 0 && *port < 65536)
            config.preferredPort = int(*port);
        config.macName = m_deps.macName();
        config.username = m_deps.username();
        config.onEvent = [self, g](const ScreenHostEvent &event) {
            if (self)
                self->handleScreenEvent(event, g);
        };
        Result<std::shared_ptr<ScreenHostHandle>> started = co_await m_deps.startScreenHost(config);
        if (!self)
            co_return;
        if (!started) {
            if (m_screenGeneration == g) {
                m_screenPassword.reset();
                screenSharingFailed(QStringLiteral("Couldn't start screen sharing: ") + started.error().message);
            }
        } else if (m_screenGeneration != g) {
            (*started)->stop(m_server ? ScreenHostReason::sharingTurnedOff : ScreenHostReason::serverModeTurnedOff);
        } else {
            std::shared_ptr<ScreenHostHandle> host = *started;
            if (m_screenPassword && *m_screenPassword != config.password)
                host->setPassword(*m_screenPassword);
            m_screenHost = host;
            m_screenHostPort = host->port();
            m_defaults->setValue(serverkeys::screenPort, host->port());
            m_screenSharingEnabled = true;
            m_defaults->setValue(serverkeys::screenSharing, true);
            m_screenSharingError.reset();
            refreshPermissions();
            host->setControlAllowed(m_inputControlAllowed);
            note(QStringLiteral("Screen Sharing on: 127.0.0.1:%1").arg(host->port()));
        }
    }
    if (m_screenGeneration == g) {
        m_screenSharingBusy = false;
        if (publishAfter)
            publishRecord();
    }
    emit changed();
}

void MacServerController::screenSharingFailed(const QString &errorText)
{
    m_screenSharingError = errorText;
    QString detail = errorText;
    const QString prefix = QStringLiteral("Couldn't start screen sharing: ");
    if (detail.startsWith(prefix))
        detail = detail.mid(prefix.size());
    note(QStringLiteral("Screen Sharing: couldn't start: ") + detail);
    emit changed();
}

void MacServerController::stopScreenSharing(ScreenHostReason reason, std::optional<QString> errorText,
                                            const QString &noteText)
{
    const bool wasOn = m_screenSharingEnabled || m_screenHost;
    tearDownScreenHost(reason);
    m_screenSharingEnabled = false;
    m_defaults->setValue(serverkeys::screenSharing, false);
    m_deps.deleteScreenPassword();
    m_screenSharingError = std::move(errorText);
    if (wasOn)
        note(noteText);
    publishRecord();
    emit changed();
}

void MacServerController::tearDownScreenHost(ScreenHostReason reason)
{
    ++m_screenGeneration;
    m_screenSharingBusy = false;
    std::shared_ptr<ScreenHostHandle> host = std::exchange(m_screenHost, {});
    m_screenPassword.reset();
    m_screenHostPort.reset();
    if (host)
        host->stop(reason);
    endViewing();
    emit changed();
}

void MacServerController::rotateScreenPassword()
{
    const std::optional<QString> password = makeScreenPassword(m_deps.secureRandom);
    if (password && m_deps.saveScreenPassword(*password)) {
        note(QStringLiteral("Screen Sharing: new password with the new address"));
        if (m_screenPassword) {
            m_screenPassword = password;
            if (m_screenHost) {
                m_screenHost->setPassword(*password);
                m_screenHost->closeAll(ScreenHostReason::settingsChanged);
            }
        }
        return;
    }
    stopScreenSharing(ScreenHostReason::settingsChanged, MacServerError::screenPasswordKeychain(),
                      QStringLiteral("Screen Sharing off: couldn't save a new password to the login keyring"));
}

void MacServerController::refreshPermissions()
{
    if (m_deps.isSandboxed)
        return;
    const bool rec = m_deps.screenRecordingAllowed();
    const bool ctl = m_deps.inputControlAllowed();
    if (rec == m_screenRecordingAllowed && ctl == m_inputControlAllowed)
        return;
    if (rec != m_screenRecordingAllowed) {
        m_screenRecordingAllowed = rec;
        note(rec ? QStringLiteral("Screen Sharing: the screen can be captured now")
                 : QStringLiteral("Screen Sharing: the screen can't be captured \u2014 other devices can't see this computer"));
    }
    if (ctl != m_inputControlAllowed) {
        m_inputControlAllowed = ctl;
        if (m_screenHost)
            m_screenHost->setControlAllowed(ctl);
        note(ctl ? QStringLiteral("Screen Sharing: control is now allowed")
                 : QStringLiteral("Screen Sharing: control is off \u2014 viewers can only watch"));
    }
    emit changed();
    if (m_server)
        publishRecord();
}

namespace {

QString cleanedName(const ScreenViewer &v)
{
    return sanitizeViewerText(v.name.isEmpty() ? v.myId : v.name, 128);
}

} // namespace

void MacServerController::handleScreenEvent(const ScreenHostEvent &event, int g)
{
    if (g != m_screenGeneration)
        return;
    using K = ScreenHostEvent::Kind;
    switch (event.kind) {
    case K::viewerJoined: {
        const ScreenViewer &v = event.viewer;
        m_screenViewers.removeIf([&](const ScreenViewer &o) { return o.id == v.id; });
        m_screenViewers.append(v);
        note(QStringLiteral("Screen Sharing: \u201C%1\u201D connected (%2)").arg(cleanedName(v), v.videoLabel()));
        if (m_screenViewers.size() == 1)
            beginViewing();
        m_deps.declareUserActivity();
        emit changed();
        break;
    }
    case K::viewerLeft: {
        const auto it = std::find_if(m_screenViewers.begin(), m_screenViewers.end(),
                                     [&](const ScreenViewer &v) { return v.id == event.id; });
        if (it == m_screenViewers.end())
            return;
        QString line = QStringLiteral("Screen Sharing: \u201C") + cleanedName(*it) + QStringLiteral("\u201D disconnected");
        if (event.text)
            line += QStringLiteral(": ") + sanitizeViewerText(*event.text, 128);
        m_screenViewers.erase(it);
        note(line);
        if (m_screenViewers.isEmpty())
            endViewing();
        emit changed();
        break;
    }
    case K::wrongPassword:
        note(QStringLiteral("Screen Sharing: wrong password from ") + sanitizeViewerText(event.text.value_or(QString()), 64));
        break;
    case K::rateLimited:
        if (event.text)
            note(QStringLiteral("Screen Sharing: too many wrong passwords from ") + sanitizeViewerText(*event.text, 64)
                 + QStringLiteral(" \u2014 refusing for a minute"));
        else
            note(QStringLiteral("Screen Sharing: too many wrong passwords \u2014 refusing everyone for a minute"));
        break;
    case K::captureFailed:
        note(QStringLiteral("Screen Sharing: ") + event.text.value_or(QString()));
        break;
    case K::permissionLost:
        note(QStringLiteral("Screen Sharing: screen capture stopped while sharing"));
        refreshPermissions();
        break;
    }
}

void MacServerController::disconnectViewer(const QUuid &viewerId)
{
    if (m_screenHost)
        m_screenHost->disconnect(viewerId, ScreenHostReason::endedAtMac);
}

void MacServerController::withdrawControl()
{
    if (m_deps.withdrawInputControl)
        m_deps.withdrawInputControl();
    refreshPermissions();
}

void MacServerController::beginViewing()
{
    if (!m_hasViewingActivity) {
        m_viewingActivity = m_deps.beginViewingActivity();
        m_hasViewingActivity = true;
    }
    m_userActivity.start(m_deps.userActivityInterval);
}

void MacServerController::endViewing()
{
    if (!m_screenViewers.isEmpty())
        m_screenViewers.clear();
    m_userActivity.stop();
    if (m_hasViewingActivity) {
        m_deps.endActivity(std::exchange(m_viewingActivity, {}));
        m_hasViewingActivity = false;
    }
}

} // namespace kestrow

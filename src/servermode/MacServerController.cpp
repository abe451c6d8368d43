#include "servermode/MacServerController.h"

#include "platform/UserDefaults.h"
#include "sync/CloudSync.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QGuiApplication>

namespace kestrow {

MacServerController &MacServerController::shared()
{
    static MacServerController *controller =
        new MacServerController(MacServerDependencies::live(), CloudSync::shared(), UserDefaults::standard());
    return *controller;
}

MacServerController::MacServerController(MacServerDependencies deps, CloudSync &cloud,
                                         std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent)
    , m_deps(std::move(deps))
    , m_cloud(cloud)
    , m_defaults(std::move(defaults))
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_isEnabled && !m_server)
            start();
    });
    connect(&m_statusPoll, &QTimer::timeout, this, [this] {
        checkStatus();
        refreshPermissions();
    });
    connect(&m_remoteLoginPoll, &QTimer::timeout, this, [this] { (void)runRemoteLoginPoll(); });
    connect(&m_userActivity, &QTimer::timeout, this, [this] {
        if (m_screenViewers.isEmpty()) {
            m_userActivity.stop();
            return;
        }
        m_deps.declareUserActivity();
    });

    m_isEnabled = m_defaults->boolValue(serverkeys::enabled).value_or(false);
    m_keepAwake = m_defaults->boolValue(serverkeys::keepAwake).value_or(true);
    if (auto text = m_defaults->stringValue(serverkeys::serverId)) {
        const QUuid id = QUuid::fromString(*text);
        if (!id.isNull())
            m_serverId = id;
    }
    m_screenSharingEnabled = m_defaults->boolValue(serverkeys::screenSharing).value_or(false);
    m_defaults->remove(serverkeys::legacyRustDeskPort);

    m_cloud.setOwnServerId(m_serverId);
    QPointer<MacServerController> self(this);
    m_cloud.addSnapshotObserver([self](const CloudSnapshot &snapshot) {
        if (self)
            self->applyAllowed(snapshot.keys, snapshot.blocks);
    });
    m_cloud.addEnabledObserver([self](bool on) {
        if (!self)
            return;
        if (on) {
            if (self->m_isEnabled)
                self->start();
        } else {
            self->stop(false, ScreenHostReason::serverModeTurnedOff);
        }
    });
    if (!m_deps.isSandboxed) {
        m_screenRecordingAllowed = m_deps.screenRecordingAllowed();
        m_inputControlAllowed = m_deps.inputControlAllowed();
    }
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
            if (s == Qt::ApplicationActive)
                refreshPermissions();
        });
    }
}

MacServerController::~MacServerController()
{
    ++m_generation;
    ++m_screenGeneration;
    if (m_server)
        m_server->stop();
    if (m_screenHost)
        m_screenHost->stop(ScreenHostReason::appQuit);
}

void MacServerController::note(const QString &line) const
{
    if (m_deps.note)
        m_deps.note(line);
}

void MacServerController::setState(State state)
{
    m_state = std::move(state);
    emit changed();
}

QStringList MacServerController::allowedNow() const
{
    const CloudSnapshot &s = m_cloud.snapshot();
    return allowedKeys(s.keys, blockedKeySet(s.blocks));
}

QString MacServerController::shortAddress(const QString &address)
{
    if (address.size() <= 24)
        return address;
    return address.left(12) + QStringLiteral("\u2026") + address.right(8);
}

void MacServerController::start()
{
    if (!m_cloud.isEnabled()) {
        setState(State::off());
        return;
    }
    if (m_server || m_startPending)
        return;
    m_retry.stop();
    ++m_generation;
    m_startPending = true;
    setState(State::starting());
    (void)runStart(m_generation);
}

void MacServerController::serverStarted(const std::shared_ptr<ServerHandle> &server, const QStringList &allowed)
{
    m_server = server;
    m_appliedAllowed = allowed;
    m_address = server->address();
    m_serverStatus = server->status();
    m_publicKey = m_serverStatus ? std::optional(m_serverStatus->publicKey) : std::nullopt;
    setState(State::on());
    renewKeepAwake();
    startPolls();
    note(QStringLiteral("Server Mode on: %1, %2 key(s) allowed").arg(shortAddress(*m_address)).arg(allowed.size()));
}

QCoro::Task<> MacServerController::runStart(int g)
{
    QPointer<MacServerController> self(this);
    std::optional<QString> identity;
    QString failure;

    // A keyring that cannot be read fails the start: making a new identity
    // over the stored one would change this computer's address for good.
    Result<std::optional<QString>> loaded = m_deps.loadIdentity();
    if (!loaded) {
        failure = loaded.error().message;
    } else if (*loaded && !(*loaded)->isEmpty()) {
        identity = **loaded;
    } else {
        Result<GosswayServerIdentity> made = co_await m_deps.generateIdentity();
        if (!self)
            co_return;
        if (!made)
            failure = made.error().message;
        else if (!m_deps.saveIdentity(made->fileJSON))
            failure = MacServerError::keychain();
        else
            identity = made->fileJSON;
    }
    if (identity && !m_serverId && m_generation == g) {
        m_serverId = QUuid::createUuid();
        m_defaults->setValue(serverkeys::serverId,
                             m_serverId->toString(QUuid::WithoutBraces).toUpper());
        m_cloud.setOwnServerId(m_serverId);
    }
    if (m_generation != g)
        co_return;

    std::shared_ptr<ServerHandle> server;
    QStringList allowed;
    if (identity) {
        allowed = allowedNow();
        Result<std::shared_ptr<ServerHandle>> started = co_await m_deps.startServer(*identity, allowed);
        if (!self)
            co_return;
        if (!started)
            failure = started.error().message;
        else
            server = *started;
    }

    if (!server) {
        if (m_generation != g)
            co_return;
        setState(State::failed(failure));
        note(QStringLiteral("Server Mode: couldn't start: ") + failure);
        scheduleRetry();
        m_startPending = false;
        emit changed();
        co_return;
    }
    if (m_generation != g) {
        server->stop();
        co_return;
    }

    serverStarted(server, allowed);

    if (m_screenSharingEnabled && !m_deps.isSandboxed && !m_screenHost && !m_screenSharingBusy) {
        co_await runScreenStart(false, false);
        if (!self)
            co_return;
    }
    if (m_generation == g) {
        const bool result = co_await m_deps.probeRemoteLogin();
        if (!self)
            co_return;
        m_remoteLogin = result;
        emit changed();
    }
    if (m_generation == g) {
        publishRecord();
        m_startPending = false;
        emit changed();
    }
}

void MacServerController::scheduleRetry()
{
    m_retry.stop();
    m_retry.start(m_deps.retryDelay);
}

void MacServerController::startPolls()
{
    m_statusPoll.start(m_deps.statusInterval);
    m_remoteLoginPoll.start(m_deps.remoteLoginInterval);
    ++m_pollGeneration;
}

void MacServerController::stopPolls()
{
    m_statusPoll.stop();
    m_remoteLoginPoll.stop();
    ++m_pollGeneration;
}

QCoro::Task<> MacServerController::runRemoteLoginPoll()
{
    QPointer<MacServerController> self(this);
    const int pg = m_pollGeneration;
    const bool result = co_await m_deps.probeRemoteLogin();
    if (!self || pg != m_pollGeneration)
        co_return;
    applyRemoteLogin(result);
}

void MacServerController::applyRemoteLogin(bool answering)
{
    if (m_remoteLogin == answering)
        return;
    m_remoteLogin = answering;
    emit changed();
    if (m_server)
        publishRecord();
}

QCoro::Task<> MacServerController::refreshRemoteLogin()
{
    QPointer<MacServerController> self(this);
    const bool result = co_await m_deps.probeRemoteLogin();
    if (!self)
        co_return;
    applyRemoteLogin(result);
}

void MacServerController::checkStatus()
{
    if (!m_server)
        return;
    m_serverStatus = m_server->status();
    if (!m_serverStatus || !m_serverStatus->running) {
        m_server->stop();
        m_server.reset();
        m_appliedAllowed.clear();
        setState(State::failed(QStringLiteral("The server stopped.")));
        note(QStringLiteral("Server Mode: the server stopped; restarting"));
        scheduleRetry();
        return;
    }
    emit changed();
}

void MacServerController::renewKeepAwake()
{
    if (m_hasActivity) {
        m_deps.endActivity(std::exchange(m_activity, {}));
        m_hasActivity = false;
    }
    m_activity = m_deps.beginActivity(m_keepAwake);
    m_hasActivity = true;
}

void MacServerController::setKeepAwake(bool keepAwake)
{
    m_keepAwake = keepAwake;
    m_defaults->setValue(serverkeys::keepAwake, keepAwake);
    if (m_server)
        renewKeepAwake();
    emit changed();
}

void MacServerController::setEnabled(bool enabled)
{
    if (enabled == m_isEnabled)
        return;
    m_isEnabled = enabled;
    m_defaults->setValue(serverkeys::enabled, enabled);
    emit changed();
    if (enabled)
        start();
    else
        stop(true, ScreenHostReason::serverModeTurnedOff);
}

void MacServerController::stop(bool republish, std::optional<ScreenHostReason> reason)
{
    ++m_generation;
    m_startPending = false;
    m_retry.stop();
    stopPolls();
    if (reason)
        tearDownScreenHost(*reason);
    const bool wasRunning = bool(m_server);
    if (m_server) {
        m_server->stop();
        m_server.reset();
    }
    m_appliedAllowed.clear();
    m_serverStatus.reset();
    if (m_hasActivity) {
        m_deps.endActivity(std::exchange(m_activity, {}));
        m_hasActivity = false;
    }
    setState(State::off());
    if (wasRunning) {
        note(QStringLiteral("Server Mode off"));
        if (republish)
            publishRecord();
    }
}

} // namespace kestrow

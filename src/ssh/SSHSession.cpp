#include "ssh/SSHSession.h"
#include "ssh/SessionTaskRun.h"

#include "keys/SSHKey.h"
#include "ssh/FileUploads.h"
#include "ssh/SessionAgentForwarding.h"
#include "ssh/SessionGosswayRoad.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/LocalHost.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/MainThread.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrow {

SSHSession::Services SSHSession::Services::standard()
{
    Services s;
    s.connectSsh = [](ssh::SshConnectOptions o) { return ssh::SshClient::connect(std::move(o)); };
    s.detectQuorl = [](HostLink link, std::optional<QString> binDir, bool binDirFirst) -> QCoro::Task<QuorlDetection> {
        QuorlClient client(std::make_shared<HostQuorlLink>(std::move(link)), std::nullopt, std::move(binDir),
                           binDirFirst);
        co_return co_await client.detect();
    };
    s.quorlServices = [] { return QuorlSessionServices::standard(); };
    return s;
}

SSHSession::SSHSession(QObject *parent) : SSHSession(Services::standard(), parent) {}

SSHSession::SSHSession(Services services, QObject *parent) : SessionPublisher(parent), m_services(std::move(services))
{
    const Services standard = Services::standard();
    if (!m_services.connectSsh)
        m_services.connectSsh = standard.connectSsh;
    if (!m_services.detectQuorl)
        m_services.detectQuorl = standard.detectQuorl;
    if (!m_services.quorlServices)
        m_services.quorlServices = standard.quorlServices;
    fillQuorlEntryServices(m_services);

    QPointer<SSHSession> self(this);
    const auto log = [self](const QString &line) {
        if (self)
            self->logLine(line);
    };
    m_gosswayRoad = new SessionGosswayRoad(*this);
    adopt(m_gosswayRoad);
    m_agentForwarding = new SessionAgentForwarding(
        {m_services.appKeySource, m_services.agentSocketSetting, m_services.environment}, log, this);
    adopt(m_agentForwarding);
    QObject::connect(m_agentForwarding, &SessionAgentForwarding::toast, this, &SSHSession::agentToast);
}

void SSHSession::adopt(SessionPublisher *part)
{
    QObject::connect(part, &SessionPublisher::willChange, this, &SessionPublisher::willChange);
    QObject::connect(part, &SessionPublisher::changed, this, &SessionPublisher::changed);
}

SSHSession::~SSHSession()
{
    // Wake the session's waiting loops so they end now and free their frames,
    // instead of lingering until a timer that may never fire.
    if (m_heartbeatRun)
        m_heartbeatRun->cancel();
    m_agentForwarding->stop();
    // A session that goes without a disconnect still gives its tunnel back.
    m_gosswayRoad->release();
    if (m_sshClient)
        m_sshClient->close();
}

// The uploads themselves are FileUploads'. The link is copied before the
// first suspension, so an upload never touches the session again and may
// outlive it.
QCoro::Task<Result<QString>> SSHSession::uploadFile(QString path)
{
    return kestrow::uploadFile(m_link, std::move(path));
}

QCoro::Task<Result<QString>> SSHSession::uploadData(QByteArray bytes, QString name)
{
    return kestrow::uploadData(m_link, std::move(bytes), std::move(name));
}

bool SSHSession::screenSharingAvailable() const
{
    return m_isConnected && m_lastInfo && m_lastInfo->myMac && m_lastInfo->myMac->screenSharing;
}

Result<ssh::SshAuth> SSHSession::authFor(const SSHConnectionInfo &info)
{
    if (const auto *pw = info.authMethod.asPassword())
        return ssh::PasswordAuth{pw->password};
    if (const auto *key = info.authMethod.asPrivateKey()) {
        auto read = SSHKey::authenticationMethod(info.username, key->privateKey, key->passphrase);
        if (!read)
            return std::unexpected(read.error());
        return ssh::PrivateKeyAuth{key->privateKey.toUtf8(), key->passphrase.value_or(QString()), read->privateKey};
    }
    return ssh::NoneAuth{};
}

ssh::SshConnectOptions SSHSession::sshOptions(const SSHConnectionInfo &info, ssh::SshAuth auth) const
{
    ssh::SshConnectOptions o;
    o.host = info.host;
    o.port = info.port;
    o.username = info.username;
    o.auth = std::move(auth);
    o.timeout = m_services.sshTimeout;
    o.hostKeys = m_services.hostKeys;
    return o;
}

QCoro::Task<void> SSHSession::connect(SSHConnectionInfo info)
{
    if (m_isConnecting || m_isConnected)
        co_return;
    publish(Field::isConnecting, m_isConnecting, true);
    publish(Field::error, m_error, std::optional<QString>());
    publish(Field::localhostHint, m_localhostHint, std::optional<SSHErrorMessages::LocalhostHint>());
    publish(Field::changedHostKey, m_changedHostKey, std::optional<ChangedHostKey>());
    publish(Field::shellEnded, m_shellEnded, false);
    const qint64 generation = m_connectGeneration;
    if (!m_isReconnecting)
        publish(Field::statusMessage, m_statusMessage, std::optional<QString>());
    m_lastInfo = info;
    stopTunnel();

    QPointer<SSHSession> self(this);
    if (info.transport.kind() == SSHConnectionInfo::Transport::Kind::Local) {
        co_await resolveLocalQuorl(info, generation);
        co_return;
    }
    // A private key's passphrase derivation runs as many rounds as the file
    // asks, so the key is read on the pool, not on the main thread.
    QFuture<Result<ssh::SshAuth>> reading = info.authMethod.asPrivateKey()
        ? QtConcurrent::run([info] { return authFor(info); })
        : QtFuture::makeReadyFuture(authFor(info));
    Result<ssh::SshAuth> auth = co_await reading;
    // A disconnect while the key was read dropped this attempt.
    if (!self || !isCurrent(generation))
        co_return;
    if (!auth) {
        failed(info, ConnectFailure::other(auth.error().message), generation, false);
        co_return;
    }
    if (info.transport.kind() == SSHConnectionInfo::Transport::Kind::Gossway) {
        co_await connectThroughGossway(info, *auth, generation);
        co_return;
    }

    auto client = co_await m_services.connectSsh(sshOptions(info, *auth));
    if (!self) {
        if (client)
            (*client)->close();
        co_return;
    }
    if (!client) {
        failed(info, ConnectFailure::fromSsh(client.error()), generation, false);
        co_return;
    }
    co_await connected(info, *client, generation);
}

QCoro::Task<void> SSHSession::connected(SSHConnectionInfo info, std::shared_ptr<ssh::SshClient> client,
                                        qint64 generation)
{
    if (!isCurrent(generation)) {
        client->close();
        stopTunnel();
        co_return;
    }
    m_sshClient = client;
    m_link.emplace(client);
    emit loggedIn();
    setUpAgentForwarding(client, info);
    publish(Field::statusMessage, m_statusMessage, std::optional<QString>(QStringLiteral("Checking for quorl…")));
    m_quorlBinDir = QuorlClient::binDirectory(info.quorlPath);
    m_quorlBinDirFirst = false;

    QPointer<SSHSession> self(this);
    // A connection that stalls right after login would leave the tab checking
    // for ever, with no heartbeat yet to notice: the check gets as long as the
    // login itself had.
    ssh::Pending<std::optional<QuorlDetection>> checked;
    clock()->after(m_services.sshTimeout, [checked] { checked.set(std::nullopt); });
    [](QCoro::Task<QuorlDetection> detecting,
       ssh::Pending<std::optional<QuorlDetection>> checked) -> QCoro::Task<void> {
        QuorlDetection found = co_await detecting;
        checked.set(found);
    }(m_services.detectQuorl(*m_link, m_quorlBinDir, false), checked);
    const std::optional<QuorlDetection> detection = co_await checked;
    if (!self || !isCurrent(generation))
        co_return;
    if (!detection) {
        // Closing the client ends the check's channels; its late answer is dropped.
        m_link.reset();
        if (auto stalled = std::exchange(m_sshClient, nullptr))
            stalled->close();
        failed(info, ConnectFailure::other(SSHErrorMessages::stalledAfterLogin()), generation, false);
        co_return;
    }
    m_quorlDetection = *detection;
    markConnected();
    startHeartbeat(std::chrono::seconds(20), true);
    co_await enterQuorl(*detection);
}

QString SSHSession::ChangedHostKey::fingerprint() const
{
    return ssh::KnownHostKeys::fingerprint({type, base64});
}

QString SSHSession::ChangedHostKey::pinnedFingerprint() const
{
    return pinnedBase64.isEmpty() ? QString() : ssh::KnownHostKeys::fingerprint({pinnedType, pinnedBase64});
}

Result<> SSHSession::acceptChangedHostKey()
{
    if (!m_changedHostKey)
        return fail(QStringLiteral("No changed host key to accept."));
    const ChangedHostKey changed = *m_changedHostKey;
    const auto store = m_services.hostKeys ? m_services.hostKeys : ssh::KnownHostKeys::shared();
    if (auto replaced = store->replace(changed.host, changed.port, {changed.type, changed.base64}); !replaced)
        return fail(replaced.error().message);
    publish(Field::changedHostKey, m_changedHostKey, std::optional<ChangedHostKey>());
    return {};
}

void SSHSession::markConnected()
{
    publish(Field::isConnected, m_isConnected, true);
    publish(Field::isConnecting, m_isConnecting, false);
    publish(Field::statusMessage, m_statusMessage, std::optional<QString>());
}

void SSHSession::failed(const SSHConnectionInfo &info, const ConnectFailure &failure, qint64 generation,
                        bool viaTunnel)
{
    if (isCurrent(generation)) {
        const QString hostForMessages =
            info.transport.kind() == SSHConnectionInfo::Transport::Kind::Direct ? info.host : QString();
        publish(Field::error, m_error, std::optional<QString>(info.myMac ? SSHErrorMessages::myMacMessage(failure, *info.myMac, viaTunnel)
                                                           : SSHErrorMessages::message(failure, hostForMessages, info.port)));
        publish(Field::localhostHint, m_localhostHint, SSHErrorMessages::hint(failure, hostForMessages, info.port));
        std::optional<ChangedHostKey> changed;
        if (failure.source == ConnectFailure::Source::Ssh && failure.ssh.kind == ssh::SshErrorKind::HostKeyChanged
            && !failure.ssh.hostKeyBase64.isEmpty()) {
            changed = ChangedHostKey{failure.ssh.host, failure.ssh.port, failure.ssh.hostKeyType,
                                     failure.ssh.hostKeyBase64, {}, {}};
            const auto store = m_services.hostKeys ? m_services.hostKeys : ssh::KnownHostKeys::shared();
            if (const auto pinned = store->pinned(changed->host, changed->port)) {
                changed->pinnedType = pinned->type;
                changed->pinnedBase64 = pinned->base64;
            }
        }
        publish(Field::changedHostKey, m_changedHostKey, std::move(changed));
        publish(Field::isConnected, m_isConnected, false);
        publish(Field::isConnecting, m_isConnecting, false);
        publish(Field::statusMessage, m_statusMessage, std::optional<QString>());
    }
    stopTunnel();
}

} // namespace kestrow

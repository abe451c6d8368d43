// The connection task of the remote-desktop model: the host probe, the port,
// the stream to the host's loopback address, the diagnosis of a failure, the
// client identity and the receive loop.
#include "remotedesktop/client/RemoteDesktopClientModel.h"

#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "quorl/QuorlClient.h"
#include "quorl/ShellWord.h"
#include "remotedesktop/client/BootClock.h"
#include "remotedesktop/client/RemoteVideoWorker.h"
#include "ssh/ExecResult.h"
#include "ssh/HostLink.h"
#include "ssh/client/SshClient.h"

#include <QCoroSignal>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>

namespace kestrow {

using Kind = RemoteDesktopClientModel::Phase::Kind;
using ProblemKind = RemoteDesktopProblem::Kind;
using namespace RustDesk;

namespace {

// Settles once: with the probe's result or with none when the time is up.
class ProbeRace : public QObject {
    Q_OBJECT
public:
    void settle(std::optional<RustDeskHostInfo> info)
    {
        if (m_settled)
            return;
        m_settled = true;
        Q_EMIT settled(std::move(info));
    }
    bool isSettled() const { return m_settled; }

Q_SIGNALS:
    void settled(std::optional<RustDeskHostInfo> info);

private:
    bool m_settled = false;
};

} // namespace

QString RemoteDesktopClientModel::rustDeskProbeScript()
{
    return QStringList{
        QStringLiteral("for f in \"$HOME/Library/Preferences/com.carriez.RustDesk/RustDesk2.toml\" "
                       "\"$HOME/.config/rustdesk/RustDesk2.toml\" \"~/.config/rustdesk/RustDesk2.toml\"; do"),
        QStringLiteral("  [ -r \"$f\" ] && { echo \"@CONFIG $f\"; grep -E "
                       "'^(direct-server|direct-access-port|approve-mode|verification-method) *=' \"$f\" 2>/dev/null; }"),
        QStringLiteral("done"),
        QStringLiteral("echo \"@PROC\"; ps -A -o comm= 2>/dev/null | grep -i rustdesk | head -5"),
        QStringLiteral("echo \"@APP\"; for p in /Applications/RustDesk.app /usr/bin/rustdesk /usr/share/rustdesk "
                       "/opt/rustdesk; do [ -e \"$p\" ] && echo \"$p\"; done"),
        QStringLiteral("command -v rustdesk 2>/dev/null"),
        QStringLiteral("echo \"@END\""),
    }
        .join(QLatin1Char('\n'));
}

QString RemoteDesktopClientModel::probeCommand(const QString &environmentPrefix)
{
    return QStringLiteral("sh -c ") + shellQuote(environmentPrefix + rustDeskProbeScript());
}

QString RemoteDesktopClientModel::remoteDesktopClientId(UserDefaults &defaults)
{
    const QString key = QStringLiteral("rustdesk.clientId");
    if (auto stored = defaults.stringValue(key))
        return *stored;
    const quint32 n = QRandomGenerator::system()->bounded(quint32(0x1000000));
    const QString id = QStringLiteral("kestrow-%1").arg(n, 6, 16, QLatin1Char('0'));
    defaults.setValue(key, id);
    return id;
}

SupportedDecoding RemoteDesktopClientModel::supportedDecoding() const
{
    SupportedDecoding d;
    d.vp9 = 1;
    d.h264 = m_unsupportedCodecs.contains(VideoCodec::h264) ? 0 : 1;
    d.h265 = !m_unsupportedCodecs.contains(VideoCodec::h265) && m_services.offersHevc && m_services.offersHevc() ? 1 : 0;
    return d;
}

RustDeskLogin::Identity RemoteDesktopClientModel::identity() const
{
    RustDeskLogin::Identity id;
    id.username = QStringLiteral("127.0.0.1");
    id.myId = remoteDesktopClientId(defaults());
    QString name = m_services.computerName ? m_services.computerName() : QSysInfo::machineHostName();
    if (name.isEmpty())
        name = QStringLiteral("Computer");
    id.myName = QStringLiteral("Kestrow · ") + name;
    // A peer maps keys by the platform it is told: say what this computer is.
    id.platform = QStringLiteral("Linux");
    id.version = QStringLiteral("1.4.0");
    id.sessionId = m_sessionId;
    id.option.imageQuality = 0;
    id.option.showRemoteCursor = BoolOption::yes;
    id.option.disableAudio = BoolOption::yes;
    id.option.disableClipboard = BoolOption::yes;
    id.option.supportedDecoding = supportedDecoding();
    return id;
}

QCoro::Task<std::optional<RustDeskHostInfo>> RemoteDesktopClientModel::probeHost()
{
    auto race = std::make_shared<ProbeRace>();
    const HostLink link(setup().ssh);
    const QString command = probeCommand(QuorlClient::environmentPrefix(std::nullopt, false));
    [](HostLink link, QString command, std::shared_ptr<ProbeRace> race) -> QCoro::Task<void> {
        auto result = co_await link.run(command, 65536);
        if (!result) {
            race->settle(std::nullopt);
            co_return;
        }
        race->settle(RustDeskHostInfo::parse(QString::fromUtf8(result->stdoutBytes)));
    }(link, command, race);
    if (race->isSettled())
        co_return std::nullopt;
    QTimer::singleShot(m_services.probeWait, race.get(), [race = race.get()] { race->settle(std::nullopt); });
    auto info = co_await qCoro(race.get(), &ProbeRace::settled);
    co_return info;
}

QCoro::Task<void> RemoteDesktopClientModel::run(int g)
{
    QPointer<RemoteDesktopClientModel> self(this);
    const std::shared_ptr<ssh::SshClient> client = setup().ssh;

    // 1. The probe, while the facts about RustDesk on the host are missing.
    if (!m_hostInfo && !provisioned() && client) {
        std::optional<RustDeskHostInfo> info = co_await probeHost();
        if (!self || m_generation != g)
            co_return;
        m_hostInfo = std::move(info);
    }

    // 2. The port. A published port outside what a channel request can carry
    // is never used: the attempt fails as an unreachable screen.
    std::optional<int> port;
    if (setup().fixedPort) {
        if (*setup().fixedPort >= 1 && *setup().fixedPort <= 65535)
            port = int(*setup().fixedPort);
    } else if (m_hostInfo && m_hostInfo->port) {
        port = *m_hostInfo->port;
    } else {
        port = 21118;
    }
    if (!port) {
        fail(RemoteDesktopProblem::plain(provisioned() ? ProblemKind::screenUnreachable : ProblemKind::unreachable));
        co_return;
    }
    m_port = *port;

    // 3, 4. The loopback targets in turn.
    QStringList targets{QStringLiteral("127.0.0.1")};
    if (!provisioned())
        targets << QStringLiteral("::1");
    std::shared_ptr<ssh::SSHByteStream> stream;
    QString target;
    if (client) {
        for (const QString &t : targets) {
            auto opened = co_await ssh::SSHByteStream::open(client, t.toUtf8(), quint16(*port), "127.0.0.1", 0,
                                                            m_services.streamOpenWait);
            if (opened) {
                stream = *opened;
                target = t;
                break;
            }
            if (!self || m_generation != g)
                co_return;
        }
    }
    if (!self || m_generation != g) {
        if (stream) {
            RustDeskConnection late(*port, target, stream);
            late.close(true);
            stream->channel->close();
        }
        co_return;
    }

    // 5. Every target failed.
    if (!stream) {
        RemoteDesktopProblem problem;
        if (!client || !client->isConnected())
            problem = RemoteDesktopProblem::plain(ProblemKind::sshUnavailable);
        else if (provisioned())
            problem = RemoteDesktopProblem::plain(ProblemKind::screenUnreachable);
        else if (!m_hostInfo || !m_hostInfo->complete)
            problem = RemoteDesktopProblem::withPort(ProblemKind::unreachable, *port);
        else if (!m_hostInfo->installed)
            problem = RemoteDesktopProblem::plain(ProblemKind::notInstalled);
        else if (!m_hostInfo->running)
            problem = RemoteDesktopProblem::plain(ProblemKind::notRunning);
        else if (m_hostInfo->directServer == false)
            problem = RemoteDesktopProblem::withPort(ProblemKind::directAccessOff, *port);
        else
            problem = RemoteDesktopProblem::withPort(ProblemKind::unreachable, *port);
        fail(problem);
        co_return;
    }

    // 6. Signed in over this connection from here on.
    auto connection = std::make_shared<RustDeskConnection>(*port, target, stream);
    adoptConnection(connection);
    m_hashTimer->disconnect();
    QObject::connect(m_hashTimer, &BootTimer::fired, this, [this, g] { hashTimedOut(g); });
    m_hashTimer->start(m_services.hashWait);
    co_await receiveLoop(connection, g);
    if (self && m_generation == g)
        m_runActive = false;
}

void RemoteDesktopClientModel::adoptConnection(std::shared_ptr<RustDeskConnection> connection)
{
    m_connection = std::move(connection);
    m_connectionOpen = true;
    if (credentials().session) {
        m_signInPassword = credentials().session;
    } else {
        const auto stored = keychain().read(credentials().keychainKey);
        m_signInPassword = stored ? *stored : std::nullopt;
    }
    m_login.emplace(identity(), m_signInPassword, std::exchange(m_pendingTyped, std::nullopt));
}

void RemoteDesktopClientModel::openConnectionForTest(std::shared_ptr<ssh::SSHByteStream> stream)
{
    ++m_generation;
    close();
    adoptConnection(std::make_shared<RustDeskConnection>(21118, QStringLiteral("127.0.0.1"), std::move(stream)));
    setPhase(Phase::of(Kind::connecting));
}

void RemoteDesktopClientModel::hashTimedOut(int g)
{
    if (m_generation != g)
        return;
    if (m_login && m_login->hash())
        return;
    fail(RemoteDesktopProblem::withPort(ProblemKind::noAnswer, m_port));
}

QCoro::Task<void> RemoteDesktopClientModel::receiveLoop(std::shared_ptr<RustDeskConnection> connection, int g)
{
    QPointer<RemoteDesktopClientModel> self(this);
    RustDeskConnection::Messages messages = connection->messages();
    for (;;) {
        auto next = co_await messages.next();
        if (!self)
            co_return;
        if (!next) {
            connectionEnded(next.error(), g);
            co_return;
        }
        if (!next->has_value()) {
            connectionEnded(std::nullopt, g);
            co_return;
        }
        Message &message = **next;
        if (const auto *probe = message.get<TestDelay>(); probe && !probe->fromClient) {
            // The peer's probe goes straight back, ahead of anything queued here.
            connection->send(*probe);
            continue;
        }
        if (auto *video = std::get_if<VideoFrame>(&message.value)) {
            m_video->post(std::move(*video), g, connection);
            continue;
        }
        handle(message, g);
    }
}

void RemoteDesktopClientModel::handlePipelineEvent(const RemoteVideoPipeline::Event &event, int g)
{
    if (m_generation != g)
        return;
    using EK = RemoteVideoPipeline::Event::Kind;
    switch (event.kind) {
    case EK::refresh:
        break;
    case EK::showing:
        if (m_codec != event.codec) {
            m_codec = event.codec;
            Q_EMIT changed();
        }
        break;
    case EK::codecFailed:
        if (event.codec == VideoCodec::h264 || event.codec == VideoCodec::h265) {
            m_unsupportedCodecs.insert(event.codec);
            if (m_connection) {
                OptionMessage option;
                option.supportedDecoding = supportedDecoding();
                m_connection->send(Misc{option});
            }
            if (m_connection)
                m_connection->send(Misc{RefreshVideoDisplay{m_peer ? m_peer->current : 0}});
        } else {
            fail(RemoteDesktopProblem::plain(ProblemKind::noDecoder));
        }
        break;
    case EK::display:
        if (m_peer && event.display < m_peer->displays.size()) {
            m_peer->current = int(event.display);
            Q_EMIT changed();
        }
        break;
    }
}

} // namespace kestrow

#include "RemoteDesktopConnect.moc"

#pragma once

#include "connections/CloudMacRecord.h"
#include "core/Result.h"
#include "connections/SSHConnectionInfo.h"
#include "link/app/GosswayBindings.h"
#include "link/app/TunnelPool.h"
#include "keys/AgentSignRequest.h"
#include "quorl/session/QuorlSession.h"
#include "quorl/session/QuorlSessionServices.h"
#include "quorl/session/QuorlSnapshot.h"
#include "quorl/session/QuorlVersionChoice.h"
#include "quorl/session/SessionRecord.h"
#include "quorl/QuorlClient.h"
#include "ssh/ConnectFailure.h"
#include "ssh/HostLink.h"
#include "ssh/LocalHost.h"
#include "ssh/RemoteDesktopModel.h"
#include "ssh/SSHErrorMessages.h"
#include "ssh/SessionGosswayRoad.h"
#include "ssh/SessionPublisher.h"
#include "ssh/StrangerProbe.h"
#include "ssh/WideOpenWarning.h"
#include "ssh/ConnectionClock.h"
#include "ssh/client/SshClient.h"

#include <QCoroTask>
#include <QHash>
#include <QUuid>
#include <array>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

namespace ssh {
class KnownHostKeys;
}
class LocalShell;
class OutboundQueue;
class OutboundWriter;
class QuorlSession;
class UserDefaults;
class TerminalView;
class AgentSignCoordinator;
class AgentKeySource;
class SessionAgentForwarding;
struct SessionTaskRun;

// The connection of one session tab. It connects, reconnects and disconnects
// many times over the tab's life; everything the tab shows about the
// connection is its published state, announced by `willChange` before and
// `changed` after each change, with the name of the field. Main thread only.
//
// Operations of later work (agent forwarding, heartbeat, quorl entry, tunnel
// monitor, the This Mac quorl choice) are virtual with small defaults, so
// their owners fill them in and tests observe them.
//
// Who owns what. Every part is a child of the session, lives on the main
// thread, and announces its own fields, which the session passes on.
// - The session (SSHSession.cpp: the connect path; SSHSessionLifecycle.cpp:
//   the teardown): services, connect generation, lastInfo, sshClient, link;
//   isConnected, isConnecting, error, statusMessage, localhostHint,
//   changedHostKey. A private key is read on the pool.
// - SessionAgentForwarding: agentSigning, agentSignPrompt,
//   warnedAgentRefused, isOnScreen, onAgentAlwaysAllow, the quorl socket link
//   task. The forwarded agent's channels are served on the client's thread.
// - SessionGosswayRoad: tunnelLease, tunnelStatus, the tunnel monitor,
//   serverExposure, warnedWideOpen, wideOpenWarning. It finishes its attempts
//   with the session's `failed` and `connected`; the tunnel's status is read
//   on the pool.
// - FileUploads: the uploads (no state; the session lends its link).
// Still on the session, each in its own file:
// - heartbeat and reconnect (SSHSessionLifecycle.cpp): heartbeat, its task,
//   isReconnecting, reconnectAttempt;
// - quorl entry (SSHSessionQuorl.cpp): quorl, quorlEntry, quorlDetection,
//   quorlBinDir, quorlBinDirFirst, restoreSnapshot;
// - the shell channel and outbound queue (SSHSessionShell.cpp): terminalView,
//   outboundWriter, outQueue, the pending shell size, localShell, the
//   outbound delay; the shell's output is parsed on the terminal's thread;
// - modes and the remote desktop (SSHSessionModes.cpp): mode, shellEnded,
//   mouseReporting, remoteDesktop, its credentials, showsRemoteDesktop.
class SSHSession : public SessionPublisher {
    Q_OBJECT
public:
    using Field = SSHSessionField;
    // Quorl with an optional session name, plain terminal, or not yet decided.
    using Mode = SessionRecord::Mode;

    // What the tab asks before a quorl workspace opens.
    struct QuorlEntryState {
        enum class Kind { choose, chooseQuorl, missing };
        Kind kind = Kind::missing;
        QList<QuorlSessionInfo> sessions;               // choose
        QuorlVersionChoice::Question question;          // chooseQuorl

        static QuorlEntryState choose(QList<QuorlSessionInfo> list) { return {Kind::choose, std::move(list), {}}; }
        static QuorlEntryState chooseQuorl(QuorlVersionChoice::Question q) { return {Kind::chooseQuorl, {}, std::move(q)}; }
        static QuorlEntryState missing() { return {}; }
        bool operator==(const QuorlEntryState &) const = default;
    };

    // What the connect path needs from outside, injectable for tests.
    struct Services {
        std::function<QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshClient>>>(ssh::SshConnectOptions)> connectSsh;
        std::function<QCoro::Task<QuorlDetection>(HostLink, std::optional<QString> binDir, bool binDirFirst)> detectQuorl;
        std::shared_ptr<ssh::KnownHostKeys> hostKeys; // none: the application's store
        std::chrono::milliseconds sshTimeout = std::chrono::seconds(30);
        std::shared_ptr<ConnectionClock> clock; // none: real timers
        // The remote desktop model a session hands out; none: the bare model.
        std::function<std::unique_ptr<RemoteDesktopModel>(RemoteDesktopModel::Setup)> makeRemoteDesktop;
        // The connection log (handle 0 lines); none: the developer log.
        std::function<void(const QString &)> log;
        // The agent socket setting and the environment it falls back on.
        std::function<QString()> agentSocketSetting;
        std::function<QHash<QString, QString>()> environment;
        // The application's keys for a forwarded agent; none: the key store's.
        std::function<std::shared_ptr<AgentKeySource>()> appKeySource;
        // Quorl entry: This Mac's host, the built-in quorl's version, the
        // store of the This Mac quorl choice, the cloud record of a Mac
        // (none: the records sync holds).
        std::function<LocalHost()> localHost;
        std::function<QCoro::Task<std::optional<QString>>(QString path)> bundledVersion;
        std::shared_ptr<UserDefaults> defaults; // none: the standard store
        std::function<std::optional<CloudMacRecord>(QUuid serverId)> macRecord;
        // The parts each new quorl session is built with (its file service,
        // file viewers, cache removal…); none: the quorl session's stand-ins.
        // The application fills in the real ones, which live in areas above this one.
        std::function<QuorlSessionServices()> quorlServices;
        // The Gossway road: tunnel-tied connection-log lines (none: `log`
        // without the handle), destination lookup, the tunnel pool, the
        // stranger-probe cache and the probe itself (each none: the
        // application's own).
        std::function<void(qint64 handle, const QString &)> tunnelLog;
        std::function<GosswayDestinationKind(const QString &)> classifyDestination;
        std::function<QCoro::Task<GosswayResult<QString>>(QString, double)> resolveDestination;
        std::shared_ptr<GosswayTunnelPool> tunnelPool;
        std::shared_ptr<StrangerProbeCache> probeCache;
        std::function<QCoro::Task<StrangerProbeOutcome>(QString address, const SSHConnectionInfo &)> strangerProbe;
        std::chrono::milliseconds tunnelPollInterval = std::chrono::seconds(3);
        static Services standard();
    };

    explicit SSHSession(QObject *parent = nullptr);
    SSHSession(Services services, QObject *parent = nullptr);
    ~SSHSession() override;

    // --- published state
    bool isConnected() const { return m_isConnected; }
    bool isConnecting() const { return m_isConnecting; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &statusMessage() const { return m_statusMessage; }
    const std::optional<SSHErrorMessages::LocalhostHint> &localhostHint() const { return m_localhostHint; }
    // The last attempt was refused because the host's key is not the one
    // pinned for it: where, and the key the host offered.
    struct ChangedHostKey {
        QString host;
        int port = 0;
        QString type;
        QString base64;
        // The key pinned for the host when the attempt was refused.
        QString pinnedType;
        QString pinnedBase64;
        // "SHA256:…" as OpenSSH prints them; empty without a key.
        QString fingerprint() const;
        QString pinnedFingerprint() const;
        bool operator==(const ChangedHostKey &) const = default;
    };
    const std::optional<ChangedHostKey> &changedHostKey() const { return m_changedHostKey; }
    // Pins the key the host offered in place of the old one. Only after the
    // user has seen both fingerprints and confirmed; the next attempt then
    // accepts exactly that key and no other.
    Result<> acceptChangedHostKey();
    bool shellEnded() const { return m_shellEnded; }
    Mode mode() const { return m_mode; }
    bool isReconnecting() const { return m_isReconnecting; }
    const std::optional<int> &reconnectAttempt() const { return m_reconnectAttempt; }
    bool mouseReporting() const { return m_mouseReporting; }
    bool screenSharingAvailable() const;
    QuorlSession *quorl() const { return m_quorl.data(); }
    const std::optional<QuorlEntryState> &quorlEntry() const { return m_quorlEntry; }
    bool showsRemoteDesktop() const { return m_showsRemoteDesktop; }
    void setShowsRemoteDesktop(bool v) { publish(Field::showsRemoteDesktop, m_showsRemoteDesktop, v); }
    // A link server that let a stranger in; the session content clears it
    // when its alert is dismissed.
    const std::optional<WideOpenWarning> &wideOpenWarning() const { return m_gosswayRoad->wideOpenWarning(); }
    void setWideOpenWarning(std::optional<WideOpenWarning> v) { m_gosswayRoad->setWideOpenWarning(std::move(v)); }
    // The live status of the tunnel the session reaches its host through.
    const std::optional<GosswayTunnelStatus> &tunnelStatus() const { return m_gosswayRoad->tunnelStatus(); }
    // The last definite verdict of the stranger probe on this session's host.
    const std::optional<StrangerProbeVerdict> &serverExposure() const { return m_gosswayRoad->serverExposure(); }
    bool warnedWideOpen() const { return m_gosswayRoad->warnedWideOpen(); }
    const std::shared_ptr<GosswayTunnelLease> &tunnelLease() const { return m_gosswayRoad->tunnelLease(); }
    bool tunnelMonitorRunning() const { return m_gosswayRoad->monitorRunning(); }
    const std::optional<QuorlSnapshot> &restoreSnapshot() const { return m_restoreSnapshot; }
    void setRestoreSnapshot(std::optional<QuorlSnapshot> snapshot) { m_restoreSnapshot = std::move(snapshot); }

    void setError(std::optional<QString> v) { publish(Field::error, m_error, std::move(v)); }
    void setStatusMessage(std::optional<QString> v) { publish(Field::statusMessage, m_statusMessage, std::move(v)); }
    void setShellEnded(bool v) { publish(Field::shellEnded, m_shellEnded, v); }
    void setMode(Mode v) { publish(Field::mode, m_mode, v); }
    void setReconnecting(bool v) { publish(Field::isReconnecting, m_isReconnecting, v); }
    void setReconnectAttempt(std::optional<int> v) { publish(Field::reconnectAttempt, m_reconnectAttempt, v); }
    void setMouseReporting(bool v) { publish(Field::mouseReporting, m_mouseReporting, v); }

    // --- private state, readable
    const std::optional<SSHConnectionInfo> &lastInfo() const { return m_lastInfo; }
    const std::shared_ptr<ssh::SshClient> &sshClient() const { return m_sshClient; }
    const std::optional<HostLink> &link() const { return m_link; }
    const std::optional<QuorlDetection> &quorlDetection() const { return m_quorlDetection; }
    const std::optional<QString> &quorlBinDir() const { return m_quorlBinDir; }
    bool quorlBinDirFirst() const { return m_quorlBinDirFirst; }
    qint64 connectGeneration() const { return m_connectGeneration; }

    // --- operations
    // One connect attempt; never fails: its outcome is the published state.
    QCoro::Task<void> connect(SSHConnectionInfo info);
    // Ends the connection and abandons any attempt under way (the essentials
    // of the ordered teardown: generation first, then the client).
    QCoro::Task<void> disconnect();
    // Copies an attachment into the user's uploads folder on the host (this
    // computer for a This Mac session) and returns the copy's path; without
    // a link, SSHSessionError::notConnected.
    QCoro::Task<Result<QString>> uploadFile(QString path);
    QCoro::Task<Result<QString>> uploadData(QByteArray bytes, QString name);

    // Later work's operations.
    virtual QCoro::Task<void> resolveLocalQuorl(SSHConnectionInfo info, qint64 generation);
    virtual QCoro::Task<void> enterQuorl(QuorlDetection detection);
    virtual void setUpAgentForwarding(std::shared_ptr<ssh::SshClient> client, const SSHConnectionInfo &info);
    virtual void startHeartbeat(std::chrono::seconds interval, bool resetFailures);
    // Links the forwarded agent socket where quorl's panes find it.
    virtual void linkAgentSocketForQuorl();
    virtual void stopTunnel();
    // The Gossway road (classify, resolve, lease, SSH through the tunnel's
    // port: SessionGosswayRoad).
    virtual QCoro::Task<void> connectThroughGossway(SSHConnectionInfo info, ssh::SshAuth auth, qint64 generation);
    // Polls the tunnel's status every few seconds and publishes it, until
    // the tunnel stops or `stopTunnel` runs.
    void startTunnelMonitor(std::shared_ptr<GosswayTunnel> tunnel);
    // For a host reached by DNS name: a cached verdict applied now (none
    // returned), or the probe under way.
    std::optional<QFuture<StrangerProbeOutcome>> runStrangerProbe(const QString &address, const SSHConnectionInfo &info);
    void applyProbeVerdict(StrangerProbeVerdict verdict, const QString &address, const SSHConnectionInfo &info);
    // A disconnect, then up to four connect attempts with the last record.
    virtual QCoro::Task<void> reconnect();

    // --- heartbeat (SSHSessionLifecycle.cpp) and agent forwarding (SessionAgentForwarding)
    using TaskRun = SessionTaskRun; // a cancellable task of the session
    struct HeartbeatPolicy {
        int consecutiveFailures = 0;
    };
    struct HeartbeatDecision {
        enum class Kind { wait, reconnect } kind = Kind::wait;
        std::chrono::seconds delay{20};
        bool operator==(const HeartbeatDecision &) const = default;
    };
    static constexpr std::array<std::chrono::seconds, 4> reconnectDelays{
        std::chrono::seconds(0), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};
    QCoro::Task<std::optional<HeartbeatDecision>> heartbeatTick();
    virtual QCoro::Task<bool> probeConnection(std::shared_ptr<ssh::SshClient> client);
    const HeartbeatPolicy &heartbeat() const { return m_heartbeat; }
    bool heartbeatRunning() const { return m_heartbeatRun != nullptr; }
    // What the session manager does when a window becomes active.
    QCoro::Task<void> checkLiveness();
    void noteAgentForwardingReply(bool accepted);
    // Learns the answer to the plain shell's forwarding request (which wants
    // no reply) from the host, and notes it.
    void checkShellAgentForwarding(std::shared_ptr<ssh::SshClient> client);
    AgentSignCoordinator *agentSigning() const;
    const std::optional<AgentSignRequest> &agentSignPrompt() const;
    void setIsOnScreen(std::function<bool()> f);
    void setOnAgentAlwaysAllow(std::function<void(QUuid)> f);
    bool warnedAgentRefused() const;
    bool agentLinkRunning() const;
    // --- quorl entry (SSHSessionQuorl.cpp)
    // The user's answer to the This Mac quorl version question.
    void answerQuorlChoice(QuorlVersionChoice::Pick pick);
    // Opens the host's quorl session (none: quorl's default session).
    void openQuorlSession(std::optional<QString> sessionName);
    static QString connectionLabel(const SSHConnectionInfo &info, const std::optional<QString> &sessionName);
    static QString hostKey(const SSHConnectionInfo &info);

    // --- session modes (SSHSessionModes.cpp)
    // Leaves quorl for a plain shell: This Mac's login shell, or the PTY shell.
    void useShellInstead();
    void startLocalShell(const LocalHost &host);
    // The host's remote-desktop model, made on first use while connected.
    RemoteDesktopModel *remoteDesktopModel();
    const std::shared_ptr<RemoteDesktopCredentials> &remoteDesktopCredentials() const { return m_remoteDesktopCredentials; }

    // --- the plain shell (SSHSessionShell.cpp)
    // The terminal the shell's output goes to (held weakly); `sourceDidChange`
    // runs after each chunk of output reached it.
    void setTerminalView(TerminalView *view, std::function<void()> sourceDidChange = {});
    TerminalView *terminalView() const;
    // The PTY shell on the SSH connection; returns when its channel ends.
    QCoro::Task<void> startShell();
    // Input for the current shell, in order; dropped while there is none.
    void send(const QByteArray &bytes);
    void sendWithTrailer(const QByteArray &leading, std::chrono::milliseconds gap, const QByteArray &trailing);
    void resize(int cols, int rows);
    // This computer's shell, when the session shows one (owned by the session).
    LocalShell *localShell() const;
    void setLocalShell(LocalShell *shell);
    const std::shared_ptr<OutboundQueue> &outQueue() const { return m_outQueue; }
    const std::shared_ptr<ssh::SshChannel> &outboundWriter() const { return m_outboundWriter; }
    // The gap of composer prompts, replaceable in tests.
    void setOutboundDelay(std::function<QCoro::Task<bool>(std::chrono::milliseconds)> delay);

Q_SIGNALS:
    // The host accepted this attempt's login (before quorl is looked for).
    void loggedIn();
    // A short notice about agent forwarding, for the tab's toast (shown 1.5 s).
    void agentToast(const QString &message);

protected:
    // The road finishes its attempts with the session's connect steps.
    friend class SessionGosswayRoad;
    // Passes a part's announcements on as the session's own.
    void adopt(SessionPublisher *part);
    bool isCurrent(qint64 generation) const { return generation == m_connectGeneration; }
    // Steps after a logged-in client, shared by the direct and tunnel roads.
    QCoro::Task<void> connected(SSHConnectionInfo info, std::shared_ptr<ssh::SshClient> client, qint64 generation);
    void failed(const SSHConnectionInfo &info, const ConnectFailure &failure, qint64 generation, bool viaTunnel);
    ssh::SshConnectOptions sshOptions(const SSHConnectionInfo &info, ssh::SshAuth auth) const;
    // The login of the record; a private key is read by the key store first,
    // whose sentence a key that cannot be read fails with.
    static Result<ssh::SshAuth> authFor(const SSHConnectionInfo &info);
    void markConnected();
    void logLine(const QString &line) const;
    SessionAgentForwarding &agentForwarding() const { return *m_agentForwarding; }
    // The size a PTY shell should have now: the terminal view's, or without a
    // view the last one `resize` kept while no shell was open.
    std::optional<QSize> wantedShellSize() const;
    std::shared_ptr<ConnectionClock> clock() const;
    // Closes the quorl session and stops the remote-desktop model (disconnect).
    void endQuorlAndDesktop();
    UserDefaults &choiceDefaults();
    static void fillQuorlEntryServices(Services &services);
    QCoro::Task<void> applyQuorlChoice(QuorlVersionChoice::Pick pick, QuorlDetection detection, qint64 generation);

    Services m_services;

    bool m_isConnected = false;
    bool m_isConnecting = false;
    std::optional<QString> m_error;
    std::optional<QString> m_statusMessage;
    std::optional<SSHErrorMessages::LocalhostHint> m_localhostHint;
    std::optional<ChangedHostKey> m_changedHostKey;
    bool m_shellEnded = false;
    Mode m_mode = Mode::undecided();
    bool m_isReconnecting = false;
    std::optional<int> m_reconnectAttempt;

    std::optional<QuorlDetection> m_quorlDetection;
    std::optional<QString> m_quorlBinDir;
    bool m_quorlBinDirFirst = false;
    std::shared_ptr<ssh::SshClient> m_sshClient;
    std::optional<HostLink> m_link;
    std::optional<SSHConnectionInfo> m_lastInfo;
    SessionGosswayRoad *m_gosswayRoad = nullptr; // a child of the session
    qint64 m_connectGeneration = 0;

    bool m_mouseReporting = false;
    QPointer<TerminalView> m_terminalView;
    std::function<void()> m_terminalSourceChanged;
    std::shared_ptr<ssh::SshChannel> m_outboundWriter;
    std::optional<QSize> m_pendingShellSize;
    std::shared_ptr<OutboundQueue> m_outQueue;
    QPointer<LocalShell> m_localShell;
    std::function<QCoro::Task<bool>(std::chrono::milliseconds)> m_outboundDelay;

    HeartbeatPolicy m_heartbeat;
    std::shared_ptr<TaskRun> m_heartbeatRun;
    SessionAgentForwarding *m_agentForwarding = nullptr; // a child of the session
    QPointer<QuorlSession> m_quorl;
    std::optional<QuorlEntryState> m_quorlEntry;
    std::optional<QuorlSnapshot> m_restoreSnapshot;
    std::unique_ptr<RemoteDesktopModel> m_remoteDesktop;
    std::shared_ptr<RemoteDesktopCredentials> m_remoteDesktopCredentials;
    bool m_showsRemoteDesktop = false;
    std::shared_ptr<OutboundWriter> m_localWriter;
};

} // namespace kestrow

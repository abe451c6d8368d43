#pragma once

#include "connections/SSHConnectionInfo.h"
#include "keys/AgentSignRequest.h"
#include "quorl/QuorlClient.h"
#include "ssh/ConnectFailure.h"
#include "ssh/HostLink.h"
#include "ssh/SSHErrorMessages.h"
#include "ssh/SessionClock.h"
#include "ssh/client/SshClient.h"

#include <QCoroTask>
#include <QHash>
#include <QUuid>
#include <array>
#include <QObject>
#include <QPointer>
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
class TerminalView;
class AgentSignCoordinator;
class AgentKeySource;

// The connection of one session tab. It connects, reconnects and disconnects
// many times over the tab's life; everything the tab shows about the
// connection is its published state, announced by `willChange` before and
// `changed` after each change. Main thread only.
//
// Operations of later work (agent forwarding, heartbeat, quorl entry, tunnel
// monitor, the This Mac quorl choice) are virtual with small defaults, so
// their owners fill them in and tests observe them.
class SSHSession : public QObject {
    Q_OBJECT
public:
    // Stand-in for the session record's mode until the session tabs land.
    enum class Mode { undecided, quorl, plainTerminal };

    // What the connect path needs from outside, injectable for tests.
    struct Services {
        std::function<QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshClient>>>(ssh::SshConnectOptions)> connectSsh;
        std::function<QCoro::Task<QuorlDetection>(HostLink, std::optional<QString> binDir, bool binDirFirst)> detectQuorl;
        std::shared_ptr<ssh::KnownHostKeys> hostKeys; // none: the application's store
        std::chrono::milliseconds sshTimeout = std::chrono::seconds(30);
        std::shared_ptr<SessionClock> clock; // none: real timers
        // The connection log (handle 0 lines); none: the developer log.
        std::function<void(const QString &)> log;
        // The agent socket setting and the environment it falls back on.
        std::function<QString()> agentSocketSetting;
        std::function<QHash<QString, QString>()> environment;
        // The application's keys for a forwarded agent; none: the key store's.
        std::function<std::shared_ptr<AgentKeySource>()> appKeySource;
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
    bool shellEnded() const { return m_shellEnded; }
    Mode mode() const { return m_mode; }
    bool isReconnecting() const { return m_isReconnecting; }
    const std::optional<int> &reconnectAttempt() const { return m_reconnectAttempt; }
    bool mouseReporting() const { return m_mouseReporting; }
    bool screenSharingAvailable() const;

    void setError(std::optional<QString> v) { publish(m_error, std::move(v)); }
    void setStatusMessage(std::optional<QString> v) { publish(m_statusMessage, std::move(v)); }
    void setShellEnded(bool v) { publish(m_shellEnded, v); }
    void setMode(Mode v) { publish(m_mode, v); }
    void setReconnecting(bool v) { publish(m_isReconnecting, v); }
    void setReconnectAttempt(std::optional<int> v) { publish(m_reconnectAttempt, v); }
    void setMouseReporting(bool v) { publish(m_mouseReporting, v); }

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

    // Later work's operations.
    virtual QCoro::Task<void> resolveLocalQuorl(SSHConnectionInfo info, qint64 generation);
    virtual QCoro::Task<void> enterQuorl(QuorlDetection detection);
    virtual void setUpAgentForwarding(std::shared_ptr<ssh::SshClient> client, const SSHConnectionInfo &info);
    virtual void startHeartbeat(std::chrono::seconds interval, bool resetFailures);
    virtual void stopTunnel();
    // The Gossway road (classify, resolve, lease, SSH through the tunnel's
    // port); until it lands an attempt over Gossway fails with a sentence.
    virtual QCoro::Task<void> connectThroughGossway(SSHConnectionInfo info, ssh::SshAuth auth, qint64 generation);
    // A disconnect, then up to four connect attempts with the last record.
    virtual QCoro::Task<void> reconnect();

    // --- heartbeat and agent forwarding (SSHSessionLifecycle.cpp, SSHSessionAgent.cpp)
    struct TaskRun; // a cancellable task of the session (SSHSessionTaskRun.h)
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
    void linkAgentSocketForQuorl();
    void noteAgentForwardingReply(bool accepted);
    AgentSignCoordinator *agentSigning() const;
    const std::optional<AgentSignRequest> &agentSignPrompt() const { return m_agentSignPrompt; }
    void setIsOnScreen(std::function<bool()> f) { m_isOnScreen = std::move(f); }
    void setOnAgentAlwaysAllow(std::function<void(QUuid)> f) { m_onAgentAlwaysAllow = std::move(f); }
    bool warnedAgentRefused() const { return m_warnedAgentRefused; }
    bool agentLinkRunning() const { return m_agentLinkRun != nullptr; }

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
    void willChange();
    void changed();
    // A short notice about agent forwarding, for the tab's toast (shown 1.5 s).
    void agentToast(const QString &message);

protected:
    bool isCurrent(qint64 generation) const { return generation == m_connectGeneration; }
    // Steps after a logged-in client, shared by the direct and tunnel roads.
    QCoro::Task<void> connected(SSHConnectionInfo info, std::shared_ptr<ssh::SshClient> client, qint64 generation);
    void failed(const SSHConnectionInfo &info, const ConnectFailure &failure, qint64 generation, bool viaTunnel);
    ssh::SshConnectOptions sshOptions(const SSHConnectionInfo &info, ssh::SshAuth auth) const;
    // The login of the record; a private key is read by the key store first,
    // whose sentence a key that cannot be read fails with.
    static Result<ssh::SshAuth> authFor(const SSHConnectionInfo &info);
    void markConnected();
    // Finishes the current outbound queue, forgets the channel writer and stops the local shell.
    void endShell();
    // Closes what the workspace opened on the connection (quorl session,
    // remote desktop); the teardown calls it between the tasks and the client.
    virtual void closeWorkspace() {}
    void logLine(const QString &line) const;
    std::shared_ptr<SessionClock> clock() const;

    template <class T>
    void publish(T &field, T value)
    {
        if (field == value)
            return;
        Q_EMIT willChange();
        field = std::move(value);
        Q_EMIT changed();
    }

    Services m_services;

    bool m_isConnected = false;
    bool m_isConnecting = false;
    std::optional<QString> m_error;
    std::optional<QString> m_statusMessage;
    std::optional<SSHErrorMessages::LocalhostHint> m_localhostHint;
    bool m_shellEnded = false;
    Mode m_mode = Mode::undecided;
    bool m_isReconnecting = false;
    std::optional<int> m_reconnectAttempt;

    std::optional<QuorlDetection> m_quorlDetection;
    std::optional<QString> m_quorlBinDir;
    bool m_quorlBinDirFirst = false;
    std::shared_ptr<ssh::SshClient> m_sshClient;
    std::optional<HostLink> m_link;
    std::optional<SSHConnectionInfo> m_lastInfo;
    bool m_hasTunnelLease = false;
    qint64 m_connectGeneration = 0;

    bool m_mouseReporting = false;
    QPointer<TerminalView> m_terminalView;
    std::function<void()> m_terminalSourceChanged;
    std::shared_ptr<ssh::SshChannel> m_outboundWriter;
    std::shared_ptr<OutboundQueue> m_outQueue;
    QPointer<LocalShell> m_localShell;
    std::function<QCoro::Task<bool>(std::chrono::milliseconds)> m_outboundDelay;

    HeartbeatPolicy m_heartbeat;
    std::shared_ptr<TaskRun> m_heartbeatRun;
    std::shared_ptr<TaskRun> m_agentLinkRun;
    AgentSignCoordinator *m_agentSigning = nullptr; // a child of the session
    std::optional<AgentSignRequest> m_agentSignPrompt;
    bool m_warnedAgentRefused = false;
    std::function<bool()> m_isOnScreen = [] { return true; };
    std::function<void(QUuid)> m_onAgentAlwaysAllow = [](QUuid) {};
};

} // namespace kestrow

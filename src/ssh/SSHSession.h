#pragma once

#include "connections/SSHConnectionInfo.h"
#include "quorl/QuorlClient.h"
#include "ssh/ConnectFailure.h"
#include "ssh/HostLink.h"
#include "ssh/SSHErrorMessages.h"
#include "ssh/client/SshClient.h"

#include <QCoroTask>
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
    virtual void stopTunnel();
    // The Gossway road (classify, resolve, lease, SSH through the tunnel's
    // port); until it lands an attempt over Gossway fails with a sentence.
    virtual QCoro::Task<void> connectThroughGossway(SSHConnectionInfo info, ssh::SshAuth auth, qint64 generation);
    // Until the heartbeat lands: a disconnect, then a connect with the last record.
    virtual QCoro::Task<void> reconnect();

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
};

} // namespace kestrow

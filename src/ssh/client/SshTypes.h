#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

struct ssh_key_struct;

namespace kestrow::ssh {

class KnownHostKeys;

struct PasswordAuth {
    QString password;
};
struct PrivateKeyAuth {
    QByteArray keyText;   // the private key file's text (OpenSSH or PEM)
    QString passphrase;   // empty: none
    // A key already read (by the key store); used in place of the text.
    std::shared_ptr<ssh_key_struct> key;
};
struct NoneAuth {};
using SshAuth = std::variant<PasswordAuth, PrivateKeyAuth, NoneAuth>;

struct SshConnectOptions {
    // Where the TCP connection goes.
    QString host;
    int port = 22;
    // Who the host is for host-key pinning; empty means host/port above. A
    // connection through a local tunnel port keeps the record's host and port.
    QString identityHost;
    int identityPort = 0;
    QString username;
    SshAuth auth = NoneAuth{};
    // One limit over TCP connect, handshake and authentication.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // Pinned host keys; none means the process-wide store.
    std::shared_ptr<KnownHostKeys> hostKeys;

    QString keyHost() const { return identityHost.isEmpty() ? host : identityHost; }
    int keyPort() const { return identityPort > 0 ? identityPort : port; }
};

struct PtyRequest {
    QByteArray term = "xterm-256color";
    int columns = 80;
    int rows = 24;
};

// What one channel carries: a command, a shell, a subsystem or a TCP stream.
struct ChannelSpec {
    enum class Kind { Exec, Shell, Subsystem, DirectTcpip };
    Kind kind = Kind::Exec;
    QByteArray command;            // Exec: the command line; Subsystem: its name
    std::optional<PtyRequest> pty;
    bool agentForwarding = false;  // send "auth-agent-req@openssh.com" before starting
    QByteArray targetHost;         // DirectTcpip
    int targetPort = 0;
    QByteArray originHost = "127.0.0.1";
    int originPort = 0;
    // Its output is shown on a terminal (a shell, a pane's stream): what has
    // arrived but is not yet on the screen stays small (libssh's own window
    // and a short queue), so a flood is held back at the peer, Ctrl+C does
    // not wait through megabytes already sent, and the connection's other
    // channels do not queue behind them.
    bool terminal = false;
    // A connected local socket that the connection's own thread relays the
    // channel to and from (a port forward's client), so its bytes never wait
    // for the main thread; the channel's reader only learns of its end
    // (SshChannel::relayEnded). Owned by the channel once openChannel has it:
    // closed at the end, whatever happens.
    int relayFd = -1;

    static ChannelSpec directTcpip(QByteArray host, int port, QByteArray originHost, int originPort)
    {
        ChannelSpec spec;
        spec.kind = Kind::DirectTcpip;
        spec.targetHost = std::move(host);
        spec.targetPort = port;
        spec.originHost = std::move(originHost);
        spec.originPort = originPort;
        return spec;
    }
};

// The collected outcome of one command.
// What a collected command's standard error keeps: its start, which names
// what went wrong; the rest is read and dropped.
inline constexpr qsizetype kCollectedStderrLimit = 64 * 1024;

struct ExecOutput {
    QByteArray stdoutBytes;
    QByteArray stderrBytes; // at most kCollectedStderrLimit bytes
    int exitStatus = 0;
};

struct ChannelChunk {
    QByteArray data;
    bool isStderr = false;
};

} // namespace kestrow::ssh

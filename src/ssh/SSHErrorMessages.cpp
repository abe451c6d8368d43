#include "ssh/SSHErrorMessages.h"

#include "connections/CloudMacRecord.h"

#include <cerrno>

namespace kestrow::SSHErrorMessages {

using ssh::SshErrorKind;

namespace {

bool isLoginRejection(SshErrorKind kind)
{
    return kind == SshErrorKind::PasswordNotSupported || kind == SshErrorKind::PublicKeyNotSupported
        || kind == SshErrorKind::AllAuthFailed;
}

} // namespace

QString message(const ConnectFailure &f)
{
    if (f.source == ConnectFailure::Source::Ssh) {
        switch (f.ssh.kind) {
        case SshErrorKind::PasswordNotSupported:
            return QStringLiteral("The server doesn’t accept password authentication. Use an SSH key.");
        case SshErrorKind::PublicKeyNotSupported:
            return QStringLiteral("The server doesn’t accept public-key authentication for this account.");
        case SshErrorKind::HostBasedNotSupported:
            return QStringLiteral("The server doesn’t accept host-based authentication.");
        case SshErrorKind::SessionChannelRefused:
            return QStringLiteral("Connected, but the server refused to open a session channel.");
        case SshErrorKind::AllAuthFailed:
            return QStringLiteral("Authentication failed. Check the username and the password or key.");
        case SshErrorKind::Unreachable:
            // One multi-argument arg: a host holding "%2" (an IPv6 zone) stays as it is.
            return QStringLiteral("Couldn’t reach %1:%2. Check the address, port and network.")
                .arg(f.ssh.host, QString::number(f.ssh.port));
        case SshErrorKind::Unresolved:
            return QStringLiteral("Couldn’t resolve %1. Check the host name.").arg(f.ssh.host);
        case SshErrorKind::Io:
            switch (f.ssh.sysErrno) {
            case ENETUNREACH:
            case EHOSTUNREACH:
                return QStringLiteral("Host unreachable. Check the address and network.");
            case ETIMEDOUT:
                return QStringLiteral("Connection timed out. Check the address and network.");
            case ECONNREFUSED:
                return QStringLiteral("Connection refused. Check the port, and that sshd is running.");
            default:
                break;
            }
            break;
        default:
            break;
        }
        return f.ssh.description();
    }
    if (f.source == ConnectFailure::Source::Cancelled)
        return QStringLiteral("Connection cancelled.");
    return f.description;
}

std::optional<LocalhostHint> localhostHint(const ConnectFailure &f)
{
    if (f.source != ConnectFailure::Source::Ssh)
        return std::nullopt;
    switch (f.ssh.kind) {
    case SshErrorKind::PasswordNotSupported:
    case SshErrorKind::AllAuthFailed:
        return LocalhostHint::loginRejected;
    case SshErrorKind::Unreachable:
        if (f.ssh.attempts.contains(ECONNREFUSED))
            return LocalhostHint::remoteLoginOff;
        return std::nullopt;
    case SshErrorKind::Io:
        if (f.ssh.sysErrno == ECONNREFUSED)
            return LocalhostHint::remoteLoginOff;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bool isLocalhost(const QString &host)
{
    const QString h = host.toLower();
    return h == QLatin1String("127.0.0.1") || h == QLatin1String("localhost") || h == QLatin1String("::1");
}

namespace {

// "host:port", with an IPv6 address in brackets.
QString place(const QString &host, int port)
{
    const QString shown = host.contains(u':') ? u'[' + host + u']' : host;
    return shown + u':' + QString::number(port);
}

QString refused(const QString &host, int port)
{
    if (isLocalhost(host)) {
        if (port == 22)
            return QStringLiteral("Nothing answers on port 22 of this computer (%1): its SSH server (sshd) seems to be "
                                  "off. Turn it on, then try again.")
                .arg(host);
        return QStringLiteral("Nothing answers on port %1 of this computer (%2). Check the port, and that the SSH "
                              "server meant to listen there is running.")
            .arg(QString::number(port), host);
    }
    return QStringLiteral("%1 refused the connection. Check the port, and that sshd is running.").arg(place(host, port));
}

} // namespace

QString message(const ConnectFailure &f, const QString &host, int port)
{
    // Over a tunnel the address is the tunnel's, not one the user knows.
    if (host.isEmpty() || f.source != ConnectFailure::Source::Ssh)
        return message(f);
    const QString at = place(host, port);
    switch (f.ssh.kind) {
    case SshErrorKind::PasswordNotSupported:
        return QStringLiteral("%1 doesn’t accept password authentication. Use an SSH key.").arg(at);
    case SshErrorKind::PublicKeyNotSupported:
        return QStringLiteral("%1 doesn’t accept public-key authentication for this account.").arg(at);
    case SshErrorKind::AllAuthFailed:
        return QStringLiteral("%1 rejected the login. Check the username and the password or key.").arg(at);
    case SshErrorKind::Unreachable:
        if (f.ssh.attempts.contains(ECONNREFUSED))
            return refused(host, port);
        break;
    case SshErrorKind::Io:
        switch (f.ssh.sysErrno) {
        case ECONNREFUSED:
            return refused(host, port);
        case ETIMEDOUT:
            return QStringLiteral("The connection to %1 timed out. Check the address and network.").arg(at);
        case ENETUNREACH:
        case EHOSTUNREACH:
            return QStringLiteral("%1 is unreachable. Check the address and network.").arg(host);
        default:
            break;
        }
        break;
    default:
        break;
    }
    return message(f);
}

std::optional<LocalhostHint> hint(const ConnectFailure &failure, const QString &host, int port)
{
    const auto found = localhostHint(failure);
    if (!found || host.isEmpty())
        return std::nullopt;
    // Help to turn on this computer's own SSH server fits only its own port;
    // anything listening elsewhere is not "Remote Login".
    if (*found == LocalhostHint::remoteLoginOff && !(isLocalhost(host) && port == 22))
        return std::nullopt;
    return found;
}

QString stalledAfterLogin()
{
    return QStringLiteral("The host stopped answering after login, while checking for quorl. Try again in a moment.");
}

bool isRelayUnreachable(const ConnectFailure &f)
{
    return f.source == ConnectFailure::Source::Gossway && f.gosswayBridge
        && f.description.contains(QLatin1String("could not reach the server through the relay"));
}

QString myMacMessage(const ConnectFailure &f, const MyMacContext &mac, bool viaTunnel)
{
    const QString label = QStringLiteral("“%1”").arg(mac.name);
    const QString blocked = QStringLiteral("This device is blocked on %1. To connect again, unblock this device in "
                                           "Server Mode on that computer.")
                                .arg(label);
    if (viaTunnel) {
        if (f.source == ConnectFailure::Source::Ssh && isLoginRejection(f.ssh.kind)) {
            const QString account = mac.username.isEmpty() ? QStringLiteral("your account")
                                                           : QStringLiteral("the account “%1”").arg(mac.username);
            return QStringLiteral("%1 rejected the login. Use the login password of %2 on that computer.").arg(label, account);
        }
        if (f.source == ConnectFailure::Source::Cancelled)
            return message(f);
        // The SSH layer's own sentence: the host and that its key changed.
        if (f.source == ConnectFailure::Source::Ssh && f.ssh.kind == SshErrorKind::HostKeyChanged)
            return message(f);
        if (isLinkKeyBlocked(mac))
            return blocked;
        if (f.relayLost)
            return QStringLiteral("The relay stopped answering while connecting to %1. Check that the relay server "
                                  "is running, then try again.")
                .arg(label);
        return QStringLiteral("The SSH server seems to be off on %1. On that computer, turn on the SSH server (sshd).")
            .arg(label);
    }
    // A blocked key is left out of that computer's allow-list, so whatever
    // the road said, the block is why it failed.
    if (f.source != ConnectFailure::Source::Cancelled && isLinkKeyBlocked(mac))
        return blocked;
    const bool refused = f.source == ConnectFailure::Source::Gossway && f.gosswayBridge
        && f.description.contains(QLatin1String("the server does not allow this device's key"));
    if (!refused && !isRelayUnreachable(f))
        return message(f);
    if (mac.keyAllowed && !refused)
        return QStringLiteral("%1 didn’t answer. Check that the computer is awake and that Kestrow is running there with "
                              "Server Mode on.")
            .arg(label);
    return QStringLiteral("%1 hasn’t allowed this device yet. Its Server Mode adds your devices’ Gossway keys through "
                          "Sync, which can take a minute. Check that both devices use the same Sync account, then "
                          "try again.")
        .arg(label);
}

} // namespace kestrow::SSHErrorMessages

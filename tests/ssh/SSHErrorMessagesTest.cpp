#include "ssh/SSHErrorMessages.h"

#include "connections/CloudMacRecord.h"
#include "connections/SavedConnection.h"

#include <QSet>

#include <cerrno>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using ssh::SshError;
using ssh::SshErrorKind;

ConnectFailure kind(SshErrorKind k, QString message = QStringLiteral("raw description"))
{
    return ConnectFailure::fromSsh(SshError::make(k, message));
}
ConnectFailure io(int err)
{
    return ConnectFailure::fromSsh(SshError::io(err));
}
ConnectFailure unreachable(QList<int> attempts)
{
    SshError e = SshError::make(SshErrorKind::Unreachable, "x");
    e.host = "example.test";
    e.port = 2222;
    e.attempts = attempts;
    return ConnectFailure::fromSsh(e);
}

TEST(SSHErrorMessages, EachFailureHasItsSentence)
{
    SshError unresolved = SshError::make(SshErrorKind::Unresolved, "x");
    unresolved.host = "nowhere.test";
    const std::pair<ConnectFailure, QString> rows[] = {
        {kind(SshErrorKind::PasswordNotSupported), "The server doesn’t accept password authentication. Use an SSH key."},
        {kind(SshErrorKind::PublicKeyNotSupported), "The server doesn’t accept public-key authentication for this account."},
        {kind(SshErrorKind::HostBasedNotSupported), "The server doesn’t accept host-based authentication."},
        {kind(SshErrorKind::SessionChannelRefused), "Connected, but the server refused to open a session channel."},
        {kind(SshErrorKind::AllAuthFailed), "Authentication failed. Check the username and the password or key."},
        {unreachable({ECONNREFUSED, ETIMEDOUT}), "Couldn’t reach example.test:2222. Check the address, port and network."},
        {ConnectFailure::fromSsh(unresolved), "Couldn’t resolve nowhere.test. Check the host name."},
        {io(ENETUNREACH), "Host unreachable. Check the address and network."},
        {io(EHOSTUNREACH), "Host unreachable. Check the address and network."},
        {io(ETIMEDOUT), "Connection timed out. Check the address and network."},
        {io(ECONNREFUSED), "Connection refused. Check the port, and that sshd is running."},
        {io(ECONNRESET), SshError::io(ECONNRESET).message},
        {kind(SshErrorKind::Cancelled), "Connection cancelled."},
        {ConnectFailure::cancelled(), "Connection cancelled."},
        {kind(SshErrorKind::HostKeyChanged, "The host key of h has changed."), "The host key of h has changed."},
        {ConnectFailure::gossway("link says no", true), "link says no"},
    };
    for (const auto &[failure, sentence] : rows)
        EXPECT_EQ(SSHErrorMessages::message(failure), sentence) << sentence.toStdString();
}

TEST(SSHErrorMessages, HostTextHoldingPercentSignsIsShownAsItIs)
{
    const QString hosts[] = {"fe80::1%2", "fe80::1%1", "host%2%1.test", "%L1"};
    for (const QString &host : hosts) {
        SshError unreachableHost = SshError::make(SshErrorKind::Unreachable, "x");
        unreachableHost.host = host;
        unreachableHost.port = 2222;
        SshError unresolvedHost = SshError::make(SshErrorKind::Unresolved, "x");
        unresolvedHost.host = host;
        EXPECT_EQ(SSHErrorMessages::message(ConnectFailure::fromSsh(unreachableHost), host, 2222),
                  "Couldn’t reach " + host + ":2222. Check the address, port and network.");
        EXPECT_EQ(SSHErrorMessages::message(ConnectFailure::fromSsh(unresolvedHost), host, 22),
                  "Couldn’t resolve " + host + ". Check the host name.");
        const QString at = host.contains(':') ? "[" + host + "]:2222" : host + ":2222";
        EXPECT_EQ(SSHErrorMessages::message(kind(SshErrorKind::AllAuthFailed), host, 2222),
                  at + " rejected the login. Check the username and the password or key.");
    }
}

// A direct connection's sentence names the host and port it is about. The
// loopback address is this computer, but not "This Computer" (which needs no
// SSH at all): only its port 22 is its SSH server, and only that gets the
// help to turn it on. A refused login offers Edit on any host.
TEST(SSHErrorMessages, DirectFailuresNameHostAndPortAndOfferTheWayForward)
{
    using Hint = SSHErrorMessages::LocalhostHint;
    const struct {
        ConnectFailure failure;
        QString host;
        int port;
        QString sentence;
        std::optional<Hint> hint;
    } rows[] = {
        {kind(SshErrorKind::AllAuthFailed), "127.0.0.1", 2223,
         "127.0.0.1:2223 rejected the login. Check the username and the password or key.", Hint::loginRejected},
        {kind(SshErrorKind::AllAuthFailed), "example.test", 22,
         "example.test:22 rejected the login. Check the username and the password or key.", Hint::loginRejected},
        {kind(SshErrorKind::PasswordNotSupported), "::1", 22,
         "[::1]:22 doesn’t accept password authentication. Use an SSH key.", Hint::loginRejected},
        {kind(SshErrorKind::PublicKeyNotSupported), "example.test", 2200,
         "example.test:2200 doesn’t accept public-key authentication for this account.", std::nullopt},
        {io(ECONNREFUSED), "127.0.0.1", 2223,
         "Nothing answers on port 2223 of this computer (127.0.0.1). Check the port, and that the SSH server meant "
         "to listen there is running.",
         std::nullopt},
        {unreachable({ETIMEDOUT, ECONNREFUSED}), "localhost", 22,
         "Nothing answers on port 22 of this computer (localhost): its SSH server (sshd) seems to be off. Turn it "
         "on, then try again.",
         Hint::remoteLoginOff},
        {io(ECONNREFUSED), "example.test", 2200,
         "example.test:2200 refused the connection. Check the port, and that sshd is running.", std::nullopt},
        {io(ETIMEDOUT), "localhost", 22, "The connection to localhost:22 timed out. Check the address and network.",
         std::nullopt},
        {io(EHOSTUNREACH), "10.0.0.9", 22, "10.0.0.9 is unreachable. Check the address and network.", std::nullopt},
        // Over a tunnel there is no host for messages.
        {kind(SshErrorKind::AllAuthFailed), "", 22,
         "Authentication failed. Check the username and the password or key.", std::nullopt},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(SSHErrorMessages::message(r.failure, r.host, r.port), r.sentence) << r.sentence.toStdString();
        EXPECT_EQ(SSHErrorMessages::hint(r.failure, r.host, r.port), r.hint) << r.sentence.toStdString();
        EXPECT_FALSE(SSHErrorMessages::message(r.failure, r.host, r.port).contains("Your computer"));
    }
    EXPECT_EQ(SSHErrorMessages::localhostHint(kind(SshErrorKind::PublicKeyNotSupported)), std::nullopt);
}

TEST(SSHErrorMessages, MyMacSentencesNameTheMacAndTheAccount)
{
    MyMacContext mac;
    mac.name = "Studio";
    mac.username = "";
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::AllAuthFailed), mac, true),
              "“Studio” rejected the login. Use the login password of your account on that computer.");
    mac.username = "ada";
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::PasswordNotSupported), mac, true),
              "“Studio” rejected the login. Use the login password of the account “ada” on that computer.");
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::Protocol), mac, true),
              "The SSH server seems to be off on “Studio”. On that computer, turn on the SSH server (sshd).");
    EXPECT_EQ(SSHErrorMessages::myMacMessage(ConnectFailure::cancelled(), mac, true), "Connection cancelled.");

    const ConnectFailure relay =
        ConnectFailure::gossway("bridge: could not reach the server through the relay (timeout)", true);
    ASSERT_TRUE(SSHErrorMessages::isRelayUnreachable(relay));
    mac.keyAllowed = false;
    EXPECT_TRUE(SSHErrorMessages::myMacMessage(relay, mac, false).startsWith("“Studio” hasn’t allowed this device yet."));
    mac.keyAllowed = true;
    EXPECT_TRUE(SSHErrorMessages::myMacMessage(relay, mac, false).startsWith("“Studio” didn’t answer."));
    EXPECT_EQ(SSHErrorMessages::myMacMessage(io(ECONNREFUSED), mac, false),
              "Connection refused. Check the port, and that sshd is running.");
    EXPECT_FALSE(SSHErrorMessages::isRelayUnreachable(ConnectFailure::gossway("Could not reach the server through the relay", true)));
}

// A blocked key is left out of that computer's allow-list, so the relay never
// reaches it: the sentence says it is blocked, allowed in the record or not.
TEST(SSHErrorMessages, ARelayThatCannotReachABlockingComputerReadsAsBlocked)
{
    const ConnectFailure relay =
        ConnectFailure::gossway("bridge: could not reach the server through the relay (timeout)", true);
    MyMacContext mac;
    mac.name = "Studio";
    mac.keyBlocked = true;
    for (const bool allowed : {true, false}) {
        mac.keyAllowed = allowed;
        EXPECT_EQ(SSHErrorMessages::myMacMessage(relay, mac, false),
                  "This device is blocked on “Studio”. To connect again, unblock this device in Server Mode on that "
                  "computer.");
    }
    EXPECT_EQ(SSHErrorMessages::myMacMessage(ConnectFailure::cancelled(), mac, false), "Connection cancelled.");
}


// Failures once the tunnel is up, each with a sentence of its own: the SSH
// layer's changed host key, a device the user blocked, a relay that went down;
// anything else still points at Remote Login.
TEST(SSHErrorMessages, MyMacFailuresThroughTheTunnelSayWhatWentWrong)
{
    MyMacContext mac;
    mac.name = "Studio";
    ssh::SshError changed = ssh::SshError::make(SshErrorKind::HostKeyChanged, "The host key of studio:22 has changed.");
    EXPECT_EQ(SSHErrorMessages::myMacMessage(ConnectFailure::fromSsh(changed), mac, true),
              ConnectFailure::fromSsh(changed).ssh.description());
    EXPECT_FALSE(SSHErrorMessages::myMacMessage(ConnectFailure::fromSsh(changed), mac, true).contains("Remote Login"));

    ConnectFailure lost = kind(SshErrorKind::ConnectionLost);
    lost.relayLost = true;
    EXPECT_EQ(SSHErrorMessages::myMacMessage(lost, mac, true),
              "The relay stopped answering while connecting to “Studio”. Check that the relay server is running, then "
              "try again.");

    mac.keyBlocked = true;
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::Closed), mac, true),
              "This device is blocked on “Studio”. To connect again, unblock this device in Server "
              "Mode on that computer.");
    mac.keyBlocked = false;
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::Closed), mac, true),
              "The SSH server seems to be off on “Studio”. On that computer, turn on the SSH server (sshd).");
}

// A tab keeps the context it was resolved with, and reconnects with it
// after a drop: a device blocked since then must read as blocked, not as an
// SSH server that is off.
TEST(SSHErrorMessages, ADeviceBlockedAfterTheTabOpenedReadsAsBlocked)
{
    const QString linkKey = QStringLiteral("nodekey:") + QString(64, u'a');
    SavedConnection entry;
    entry.name = QStringLiteral("Studio");
    QSet<QString> blocked;
    setBlockedKeyLookup([&](const QString &key) { return blocked.contains(key); });
    const MyMacContext mac = makeMyMacContext(entry, std::nullopt, linkKey);
    ASSERT_FALSE(mac.keyBlocked);
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::Closed), mac, true),
              "The SSH server seems to be off on “Studio”. On that computer, turn on the SSH server (sshd).");

    blocked.insert(linkKey);
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::Closed), mac, true),
              "This device is blocked on “Studio”. To connect again, unblock this device in Server "
              "Mode on that computer.");
    blocked.clear();
    EXPECT_EQ(SSHErrorMessages::myMacMessage(kind(SshErrorKind::Closed), mac, true),
              "The SSH server seems to be off on “Studio”. On that computer, turn on the SSH server (sshd).");
    setBlockedKeyLookup(nullptr);
}

} // namespace
} // namespace kestrow

#pragma once

#include "connections/AgentForwardingConfig.h"
#include "connections/MyMacContext.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>
#include <variant>

namespace kestrow {

// Everything an SSH session needs to connect, secrets already read. Sessions
// never read saved connections or the keychain themselves.
struct SSHConnectionInfo {
    // The login, secret included. Two methods compare equal when they are of
    // the same kind: the secret takes no part in equality.
    class AuthMethod {
    public:
        enum class Kind { Password, PrivateKey, None };
        struct Password {
            QString password;
        };
        struct PrivateKey {
            QString privateKey;
            std::optional<QString> passphrase;
        };

        static AuthMethod password(QString password);
        static AuthMethod privateKey(QString privateKey, std::optional<QString> passphrase);
        static AuthMethod none();

        Kind kind() const;
        // The payload of that kind, or null for another kind.
        const Password *asPassword() const { return std::get_if<Password>(&m_value); }
        const PrivateKey *asPrivateKey() const { return std::get_if<PrivateKey>(&m_value); }

        bool operator==(const AuthMethod &other) const { return kind() == other.kind(); }

    private:
        std::variant<std::monostate, Password, PrivateKey> m_value;
    };

    // How the host is reached. Two transports compare equal when they are of
    // the same kind.
    class Transport {
    public:
        enum class Kind { Gossway, Direct, Local };
        struct Gossway {
            std::optional<QString> privateKey; // private part of the link identity key
            std::optional<QString> keyName;
        };

        static Transport gossway(std::optional<QString> privateKey, std::optional<QString> keyName);
        static Transport direct();
        static Transport local();

        Kind kind() const { return m_kind; }
        const Gossway *asGossway() const { return m_kind == Kind::Gossway ? &m_gossway : nullptr; }

        bool operator==(const Transport &other) const { return m_kind == other.m_kind; }

    private:
        Kind m_kind = Kind::Direct;
        Gossway m_gossway;
    };

    QUuid id;
    QString host;
    int port = 22;
    QString username;
    AuthMethod authMethod = AuthMethod::none();
    QDateTime connectedAt;
    std::optional<QString> displayName;
    Transport transport = Transport::direct();
    std::optional<AgentForwardingConfig> agentForwarding;
    std::optional<MyMacContext> myMac;
    // Absolute path of the quorl binary to run on the host, when known.
    std::optional<QString> quorlPath;

    bool operator==(const SSHConnectionInfo &) const = default;
};

} // namespace kestrow

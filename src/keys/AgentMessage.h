#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <expected>
#include <optional>

namespace kestrow {

// Largest frame body the agent protocol accepts either way.
inline constexpr quint32 kAgentMaxFrameBody = 262144;
// Sign flags of a sign request; they choose the RSA signature algorithm.
inline constexpr quint32 kAgentFlagRsaSha256 = 2;
inline constexpr quint32 kAgentFlagRsaSha512 = 4;

// Why agent protocol bytes could not be read.
struct AgentWireError {
    enum class Kind { TooLong, Malformed };
    Kind kind = Kind::Malformed;
    quint32 length = 0; // the bad frame length, for TooLong

    static AgentWireError tooLong(quint32 n) { return {Kind::TooLong, n}; }
    static AgentWireError malformed() { return {Kind::Malformed, 0}; }
    // The error's text form: "tooLong(300000)" or "malformed".
    QString text() const;
    bool operator==(const AgentWireError &) const = default;
};

template <class T>
using AgentWireResult = std::expected<T, AgentWireError>;

// One key on offer: its public key blob and comment.
struct AgentIdentity {
    QByteArray blob;
    QString comment;
    bool operator==(const AgentIdentity &) const = default;
};

// A request to an agent.
struct AgentMessage {
    enum class Kind { Sign, Extension, Other, RequestIdentities };
    Kind kind = Kind::RequestIdentities;
    QByteArray keyBlob;    // Sign
    QByteArray data;       // Sign
    quint32 flags = 0;     // Sign
    QString extensionName; // Extension
    quint8 type = 11;      // the type byte (Other carries an unhandled one)

    static AgentMessage requestIdentities() { return {}; }
    static AgentMessage sign(QByteArray keyBlob, QByteArray data, quint32 flags);

    static AgentWireResult<AgentMessage> parse(QByteArrayView body);
    // The request body without its length; only requestIdentities and sign.
    QByteArray encode() const;
    bool operator==(const AgentMessage &) const = default;
};

// An agent's reply.
struct AgentReply {
    enum class Kind { Identities, Signature, Failure };
    Kind kind = Kind::Failure;
    QList<AgentIdentity> identities; // Identities
    QByteArray signature;            // Signature

    static AgentReply failure() { return {}; }
    static AgentReply fromIdentities(QList<AgentIdentity> list) { return {Kind::Identities, std::move(list), {}}; }
    static AgentReply fromSignature(QByteArray blob) { return {Kind::Signature, {}, std::move(blob)}; }

    static AgentWireResult<AgentReply> parse(QByteArrayView body);
    // The whole frame, its length included.
    QByteArray encodeFrame() const;
    bool operator==(const AgentReply &) const = default;
};

// The user name a signature logs in as, when the data to sign is an SSH
// public-key user-authentication request; none otherwise.
std::optional<QString> agentSignUsername(QByteArrayView data);

// The algorithm name at the head of a signature blob, or "?".
QString signatureAlgorithmText(QByteArrayView signatureBlob);

// "SHA256:" and the unpadded base64 SHA-256 of a public key blob, the form
// ssh-keygen prints.
QString sshFingerprint(QByteArrayView blob);

} // namespace kestrow

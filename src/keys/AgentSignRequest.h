#pragma once

#include <QString>
#include <optional>

namespace kestrow {

// What a sign prompt shows: which key a host asks to sign with, and as whom.
struct AgentSignRequest {
    QString keyName;     // the identity's comment (the key's name for our own keys)
    QString fingerprint; // "SHA256:…" of the key blob
    std::optional<QString> username;

    bool operator==(const AgentSignRequest &) const = default;
};

// The answers to a sign prompt.
enum class AgentSignAnswer { Allow, AlwaysAllow, Deny, TimedOut, Disconnected };

// Whether the user allowed every signature for the rest of the session.
struct AgentSignApproval {
    bool approvedForSession = false;
};

} // namespace kestrow

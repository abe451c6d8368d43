#pragma once

#include <QList>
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

// What the user allowed for the rest of the session: each "Allow" covers the
// key and user of the request it answered, nothing else, so a host can't
// reuse one approval for another key or another login.
struct AgentSignApproval {
    struct Grant {
        QString fingerprint;
        std::optional<QString> username;
        bool operator==(const Grant &) const = default;
    };
    QList<Grant> grants;

    bool covers(const AgentSignRequest &request) const
    {
        return grants.contains(Grant{request.fingerprint, request.username});
    }
    void grant(const AgentSignRequest &request)
    {
        if (!covers(request))
            grants.append(Grant{request.fingerprint, request.username});
    }
};

} // namespace kestrow

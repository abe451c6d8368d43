#pragma once

#include "keys/AgentKeySource.h"

#include <QHash>
#include <QString>
#include <optional>

namespace kestrow {

// Error codes of the system agent source.
enum class SystemAgentErrorCode {
    Unavailable = 1, // the socket exchange failed
    BadReply,        // the agent's reply could not be read
};

// Relays each question to the user's own ssh-agent over its Unix socket, one
// connection per message. The blocking exchange runs on the pool for
// blocking calls, never on the caller's thread, and ends at a deadline: an
// agent that hangs (or waits for a touch nobody gives) fails the request.
class SystemAgentSource : public AgentKeySource {
public:
    // Long enough for a hardware key's touch or a confirmation dialog.
    static constexpr int kDeadlineMs = 60 * 1000;

    explicit SystemAgentSource(QString socketPath, int deadlineMs = kDeadlineMs)
        : m_socketPath(std::move(socketPath)), m_deadlineMs(deadlineMs)
    {
    }

    const QString &socketPath() const { return m_socketPath; }

    QCoro::Task<Result<QList<AgentIdentity>>> listIdentities() override;
    QCoro::Task<Result<AgentSignature>> sign(QByteArray keyBlob, QByteArray data, quint32 flags) override;

    // One message and its reply (suspends; the exchange runs elsewhere).
    QCoro::Task<Result<AgentReply>> request(AgentMessage message) const;
    // The blocking exchange itself.
    static Result<AgentReply> exchange(const QString &socketPath, const AgentMessage &message,
                                       int deadlineMs = kDeadlineMs);

private:
    QString m_socketPath;
    int m_deadlineMs;
};

// "system ssh-agent unavailable (…)": the error of a failed exchange.
Error systemAgentUnavailable(const QString &detail);

// The agent socket: the trimmed setting with "~" expanded, else a non-empty
// SSH_AUTH_SOCK as it stands, else none.
std::optional<QString> resolveSocketPath(const QString &setting, const QHash<QString, QString> &environment);

// The path in the first "kestrow-agent: linked " line of the link script's
// output, or none.
std::optional<QString> linkedAgentSocketPath(const QString &output);

} // namespace kestrow

#pragma once

#include "quorl/QuorlDecode.h"
#include "quorl/QuorlLink.h"
#include "quorl/QuorlProtocolMismatch.h"
#include "quorl/QuorlRecords.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

namespace kestrow {

// What detection found on a host.
struct QuorlDetection {
    bool installed = false;
    std::optional<QString> version;
    std::optional<QString> path;
    bool serverRunning = false;
    bool operator==(const QuorlDetection &) const = default;
};

// A cancel switch shared between the owner of an operation and the
// operation; cancelling wakes a waiting operation at once.
class QuorlCancellation
{
public:
    QuorlCancellation();
    void cancel() const;
    bool isCancelled() const;
    // Waits up to `duration`, or less when cancelled meanwhile.
    QCoro::Task<> pause(std::chrono::milliseconds duration) const;

private:
    class State;
    std::shared_ptr<State> m_state;
};

// The attach loop's time: a monotonic reading for its deadline and the pause
// between attempts; tests move it by hand so no deadline depends on how fast
// the machine runs.
class QuorlAttachClock
{
public:
    virtual ~QuorlAttachClock() = default;
    virtual std::chrono::milliseconds now() const = 0;
    // Waits up to `duration`, or less when `cancel` fires meanwhile.
    virtual QCoro::Task<> pause(std::chrono::milliseconds duration, QuorlCancellation cancel) = 0;
    // The steady clock and real timers.
    static std::shared_ptr<QuorlAttachClock> system();
};

// The liveness-probe rule of an SSH session: the delay to the next probe, or
// none when the session should reconnect.
struct HeartbeatPolicy {
    int consecutiveFailures = 0;
    std::optional<std::chrono::seconds> afterProbe(bool succeeded);
    bool operator==(const HeartbeatPolicy &) const = default;
};

// Talks to quorl on one host: turns each request into one shell command line,
// runs it through the link and decodes the reply strictly. An immutable value;
// copies share the link.
class QuorlClient
{
public:
    using Failure = QuorlDecode::Failure;
    template <class T>
    using Result = QuorlDecode::Result<T>;

    struct FocusChange {
        std::optional<QString> focusedPaneId;
        bool operator==(const FocusChange &) const = default;
    };
    struct CreatedWorkspace {
        QuorlWorkspace workspace;
        QuorlPane rootPane;
        bool operator==(const CreatedWorkspace &) const = default;
    };
    struct OpenedWorktree {
        CreatedWorkspace created;
        bool alreadyOpen = false;
    };
    struct AttachOutcome {
        enum class Kind { ready, notRunning, protocolMismatch };
        Kind kind = Kind::notRunning;
        std::optional<QuorlProtocolMismatch> mismatch;
        bool operator==(const AttachOutcome &) const = default;
    };

    // A collected reply is kept whole up to this size; a larger one fails
    // clearly rather than filling memory with a host's endless output.
    static constexpr qint64 kReplyByteLimit = qint64(64) * 1024 * 1024;

    QuorlClient(QuorlLinkPtr link, std::optional<QString> sessionName = std::nullopt,
                std::optional<QString> binDir = std::nullopt, bool binDirFirst = false);

    const QuorlLinkPtr &link() const { return m_link; }
    const std::optional<QString> &sessionName() const { return m_sessionName; }
    const std::optional<QString> &binDir() const { return m_binDir; }
    bool binDirFirst() const { return m_binDirFirst; }

    // --- command lines --------------------------------------------------
    static QString environmentPrefix(const std::optional<QString> &dir, bool first);
    QStringList sessionArguments(const QStringList &words) const;
    QString shellCommand(const QStringList &words) const;
    // "sh -c" with the environment prefix and a fixed script.
    QString hostScript(const QString &script) const;
    QString paneStreamCommand(const QString &paneId, int cols, int rows) const;
    QStringList tabCreateArguments(const QString &workspaceId, const std::optional<QString> &label) const;
    static QStringList worktreeArguments(const QString &verb, const QString &workspaceId, const QString &flag,
                                         const QString &value);

    // --- host operations ------------------------------------------------
    QCoro::Task<Result<QString>> run(QStringList words) const;
    QCoro::Task<QuorlDetection> detect() const;
    // Attaches, starting the server when none answers (without a session
    // name), and retries every 400 ms until the deadline. A cancelled attach
    // ends at once with notRunning.
    QCoro::Task<AttachOutcome> loadWorkspaces(std::chrono::milliseconds deadline,
                                              QuorlCancellation cancel = QuorlCancellation(),
                                              std::shared_ptr<QuorlAttachClock> clock = QuorlAttachClock::system()) const;
    QCoro::Task<QuorlProtocolMismatch> status(QString message) const;
    QCoro::Task<Result<QList<QuorlSessionInfo>>> listSessions() const;
    QCoro::Task<Result<QList<QuorlTab>>> listTabs(QString workspaceId) const;
    QCoro::Task<Result<QList<QuorlPane>>> listPanes(QString workspaceId) const;
    QCoro::Task<Result<QuorlLayout>> paneLayout(QString paneId) const;
    QCoro::Task<Result<void>> focusPane(QString paneId, std::optional<QuorlLayout> layout) const;
    QCoro::Task<Result<QuorlWorktreeList>> listWorktrees(QString workspaceId) const;
    QCoro::Task<Result<CreatedWorkspace>> createWorktree(QString workspaceId, QString branch) const;
    QCoro::Task<Result<OpenedWorktree>> openWorktree(QString workspaceId, QString path) const;
    QCoro::Task<Result<QHash<QString, QString>>> headBranches(QStringList paths) const;

    // --- the built-in quorl and version text ----------------------------
    static std::optional<QString> bundledQuorlPath();
    static QCoro::Task<std::optional<QString>> bundledVersion(QString path);
    static std::optional<QString> binDirectory(const std::optional<QString> &path);

    static const QString kDetectionScript;
    static const QString kServerStartScript;
    static const QString kStatusScript;

private:
    bool hasSessionName() const { return m_sessionName && !m_sessionName->isEmpty(); }
    QString wrap(const QString &inner) const;
    // A host command's whole outcome, its output bounded by kReplyByteLimit.
    QCoro::Task<kestrow::Result<QuorlExecResult>> collect(QString commandLine) const;
    // Standard output of a host script; a non-zero exit is an error.
    QCoro::Task<kestrow::Result<QString>> scriptOutput(QString script) const;

    QuorlLinkPtr m_link;
    std::optional<QString> m_sessionName;
    std::optional<QString> m_binDir;
    bool m_binDirFirst = false;
};

} // namespace kestrow

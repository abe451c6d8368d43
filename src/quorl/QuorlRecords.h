#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QHashFunctions>
#include <QString>
#include <optional>

// quorl's records as its JSON replies carry them. Keys are fixed snake_case
// names; decoding is strict (see QuorlJson.h), and only an unknown agent status
// text is tolerated. Texts in these records come from the host: views show
// them as plain text only.
namespace kestrow {

enum class QuorlAgentStatus { idle, working, blocked, done, unknown };

// The raw texts in case order.
QList<QuorlAgentStatus> allQuorlAgentStatuses();
QString rawText(QuorlAgentStatus status);
// Exact match only; decoding (not this) maps unknown texts to `unknown`.
std::optional<QuorlAgentStatus> quorlAgentStatusFromRaw(const QString &text);

struct QuorlWorkspaceWorktree {
    QString repoKey;
    QString repoName;
    QString repoRoot;
    QString checkoutPath;
    bool isLinkedWorktree = false;
    bool operator==(const QuorlWorkspaceWorktree &) const = default;
};

struct QuorlWorkspace {
    enum class Kind { plain, repoPrimary, linkedWorktree };

    QString workspaceId;
    std::optional<QString> label;
    std::optional<qint64> number;
    std::optional<QString> activeTabId;
    std::optional<QuorlAgentStatus> agentStatus;
    std::optional<bool> focused;
    std::optional<qint64> paneCount;
    std::optional<qint64> tabCount;
    std::optional<QuorlWorkspaceWorktree> worktree;

    const QString &id() const { return workspaceId; }
    QString displayName() const;
    bool operator==(const QuorlWorkspace &) const = default;
};

struct QuorlTab {
    QString tabId;
    std::optional<QString> workspaceId;
    std::optional<QString> label;
    std::optional<qint64> number;
    std::optional<QuorlAgentStatus> agentStatus;
    std::optional<bool> focused;
    std::optional<qint64> paneCount;

    const QString &id() const { return tabId; }
    QString displayName() const;
    bool operator==(const QuorlTab &) const = default;
};

struct QuorlScroll {
    qint64 offsetFromBottom = 0;
    qint64 maxOffsetFromBottom = 0;
    qint64 viewportRows = 0;
    bool operator==(const QuorlScroll &) const = default;
};

struct QuorlPane {
    QString paneId;
    std::optional<QString> tabId;
    std::optional<QString> workspaceId;
    std::optional<QString> terminalId;
    std::optional<QString> label;
    std::optional<QString> cwd;
    std::optional<QString> foregroundCwd;
    std::optional<QString> agent;
    std::optional<QuorlAgentStatus> agentStatus;
    std::optional<bool> focused;
    std::optional<qint64> revision;
    std::optional<QuorlScroll> scroll;

    const QString &id() const { return paneId; }
    QString title() const;
    bool operator==(const QuorlPane &) const = default;
};

struct QuorlAgent {
    QString agent;
    std::optional<QuorlAgentStatus> agentStatus;
    std::optional<QString> paneId;
    std::optional<QString> tabId;
    std::optional<QString> workspaceId;
    std::optional<QString> terminalId;
    std::optional<QString> cwd;
    std::optional<QString> message;
    std::optional<QString> displayAgent;
    std::optional<qint64> stateChangeSeq;

    QString id() const;
    bool operator==(const QuorlAgent &) const = default;
};

struct QuorlRect {
    qint64 x = 0;
    qint64 y = 0;
    qint64 width = 0;
    qint64 height = 0;
    bool operator==(const QuorlRect &) const = default;
};

struct QuorlLayoutPane {
    QString paneId;
    std::optional<bool> focused;
    QuorlRect rect;
    bool operator==(const QuorlLayoutPane &) const = default;
};

struct QuorlLayoutSplit {
    std::optional<QString> id;
    QString direction;
    double ratio = 0;
    QuorlRect rect;
    bool operator==(const QuorlLayoutSplit &) const = default;
};

struct QuorlLayout {
    std::optional<QString> workspaceId;
    std::optional<QString> tabId;
    std::optional<bool> zoomed;
    std::optional<QString> focusedPaneId;
    QuorlRect area;
    QList<QuorlLayoutPane> panes;
    std::optional<QList<QuorlLayoutSplit>> splits;
    bool operator==(const QuorlLayout &) const = default;
};

struct QuorlSessionInfo {
    QString name;
    std::optional<bool> isDefault;
    std::optional<bool> running;
    std::optional<QString> sessionDir;
    std::optional<QString> socketPath;

    const QString &id() const { return name; }
    bool operator==(const QuorlSessionInfo &) const = default;

    // The sessions worth offering as a choice: none when only default
    // sessions exist; otherwise all, defaults first, then by name.
    static std::optional<QList<QuorlSessionInfo>> choosableSessions(const std::optional<QList<QuorlSessionInfo>> &list);
};

struct QuorlWorktreeSource {
    QString repoKey;
    QString repoName;
    QString repoRoot;
    QString sourceCheckoutPath;
    std::optional<QString> sourceWorkspaceId;
    bool operator==(const QuorlWorktreeSource &) const = default;
};

struct QuorlWorktree {
    QString path;
    std::optional<QString> branch;
    std::optional<QString> label;
    bool isLinkedWorktree = false;
    std::optional<bool> isDetached;
    std::optional<bool> isBare;
    std::optional<bool> isPrunable;
    std::optional<QString> openWorkspaceId;

    const QString &id() const { return path; }
    QString displayName() const;
    bool operator==(const QuorlWorktree &) const = default;
};

struct QuorlWorktreeList {
    QuorlWorktreeSource source;
    QList<QuorlWorktree> worktrees;

    QList<QuorlWorktree> linkedWorktrees() const;
    bool operator==(const QuorlWorktreeList &) const = default;
};

struct QuorlTerminalFrame {
    std::optional<qint64> seq;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<bool> full;
    QString bytes;
};

// Hashing by identity agrees with equality: equal records share their id.
inline size_t qHash(const QuorlWorkspace &r, size_t seed = 0) { return qHash(r.workspaceId, seed); }
inline size_t qHash(const QuorlTab &r, size_t seed = 0) { return qHash(r.tabId, seed); }
inline size_t qHash(const QuorlPane &r, size_t seed = 0) { return qHash(r.paneId, seed); }
inline size_t qHash(const QuorlAgent &r, size_t seed = 0) { return qHash(r.id(), seed); }
inline size_t qHash(const QuorlSessionInfo &r, size_t seed = 0) { return qHash(r.name, seed); }
inline size_t qHash(const QuorlWorktree &r, size_t seed = 0) { return qHash(r.path, seed); }

// The last non-empty component of a slash-separated path, if any.
std::optional<QString> lastPathComponent(const QString &path);

// Strict readers (QuorlJson's readValue overloads) and writers.
bool readValue(const QJsonValue &v, QuorlAgentStatus &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlWorkspaceWorktree &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlWorkspace &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlTab &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlScroll &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlPane &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlAgent &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlRect &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlLayoutPane &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlLayoutSplit &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlLayout &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlSessionInfo &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlWorktreeSource &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlWorktree &out, QString &error, const QString &path);
bool readValue(const QJsonValue &v, QuorlTerminalFrame &out, QString &error, const QString &path);

QJsonObject toJson(const QuorlWorkspaceWorktree &r);
QJsonObject toJson(const QuorlWorkspace &r);
QJsonObject toJson(const QuorlTab &r);
QJsonObject toJson(const QuorlScroll &r);
QJsonObject toJson(const QuorlPane &r);
QJsonObject toJson(const QuorlAgent &r);
QJsonObject toJson(const QuorlRect &r);
QJsonObject toJson(const QuorlLayoutPane &r);
QJsonObject toJson(const QuorlLayoutSplit &r);
QJsonObject toJson(const QuorlLayout &r);
QJsonObject toJson(const QuorlSessionInfo &r);
QJsonObject toJson(const QuorlWorktreeSource &r);
QJsonObject toJson(const QuorlWorktree &r);

} // namespace kestrow

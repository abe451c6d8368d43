#include "quorl/QuorlRecords.h"

#include "quorl/QuorlJson.h"

#include <QCollator>
#include <QJsonArray>
#include <algorithm>
#include <tuple>
#include <type_traits>

namespace kestrow {

using QuorlJson::ObjectReader;

namespace {
const char *const kStatusTexts[] = {"idle", "working", "blocked", "done", "unknown"};
} // namespace

QList<QuorlAgentStatus> allQuorlAgentStatuses()
{
    return {QuorlAgentStatus::idle, QuorlAgentStatus::working, QuorlAgentStatus::blocked, QuorlAgentStatus::done,
            QuorlAgentStatus::unknown};
}

QString rawText(QuorlAgentStatus status)
{
    return QString::fromLatin1(kStatusTexts[static_cast<int>(status)]);
}

std::optional<QuorlAgentStatus> quorlAgentStatusFromRaw(const QString &text)
{
    for (QuorlAgentStatus s : allQuorlAgentStatuses())
        if (text == QLatin1String(kStatusTexts[static_cast<int>(s)]))
            return s;
    return std::nullopt;
}

std::optional<QString> lastPathComponent(const QString &path)
{
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces.last();
}

QString QuorlWorkspace::displayName() const
{
    if (label && !label->isEmpty())
        return *label;
    return QStringLiteral("workspace %1").arg(number.value_or(0));
}

QString QuorlTab::displayName() const
{
    if (label && !label->isEmpty())
        return *label;
    return QString::number(number.value_or(0));
}

QString QuorlPane::title() const
{
    if (label && !label->isEmpty())
        return *label;
    if (agent && !agent->isEmpty())
        return *agent;
    if (cwd)
        if (auto last = lastPathComponent(*cwd))
            return *last;
    return paneId;
}

QString QuorlAgent::id() const
{
    if (terminalId)
        return *terminalId;
    if (paneId)
        return *paneId;
    return workspaceId.value_or(QString()) + QLatin1Char('/') + tabId.value_or(QString()) + QLatin1Char('/') + agent;
}

QString QuorlWorktree::displayName() const
{
    if (branch && !branch->isEmpty())
        return *branch;
    if (auto last = lastPathComponent(path))
        return *last;
    return path;
}

QList<QuorlWorktree> QuorlWorktreeList::linkedWorktrees() const
{
    QList<QuorlWorktree> linked;
    for (const QuorlWorktree &w : worktrees)
        if (w.isLinkedWorktree)
            linked.append(w);
    return linked;
}

std::optional<QList<QuorlSessionInfo>> QuorlSessionInfo::choosableSessions(
    const std::optional<QList<QuorlSessionInfo>> &list)
{
    if (!list)
        return std::nullopt;
    auto isDefaultSession = [](const QuorlSessionInfo &s) {
        return s.isDefault.value_or(false) || s.name == QLatin1String("default");
    };
    if (std::all_of(list->begin(), list->end(), isDefaultSession))
        return std::nullopt;
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    QList<QuorlSessionInfo> sorted = *list;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const QuorlSessionInfo &a, const QuorlSessionInfo &b) {
        const bool da = isDefaultSession(a), db = isDefaultSession(b);
        if (da != db)
            return da;
        return collator.compare(a.name, b.name) < 0;
    });
    return sorted;
}

// --- fields ----------------------------------------------------------------
// Each record's members are listed once, in reading order (the first failure
// names its member), and both reading and writing walk that list.

namespace {

enum class Presence { required, optional };

template <class R, class M, Presence P>
struct Field {
    static constexpr Presence presence = P;
    const char *key;
    M R::*member;
};

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

// A required member must be present; an optional one, held in a
// std::optional, may be missing or null and is written only when it has a value.
template <class R, class M>
constexpr Field<R, M, Presence::required> required(const char *key, M R::*member)
{
    static_assert(!isOptional<M>, "a required member is not a std::optional");
    return {key, member};
}
template <class R, class M>
constexpr Field<R, M, Presence::optional> optional(const char *key, M R::*member)
{
    static_assert(isOptional<M>, "an optional member is a std::optional");
    return {key, member};
}

template <class R>
struct Fields;

template <>
struct Fields<QuorlWorkspaceWorktree> {
    using R = QuorlWorkspaceWorktree;
    static constexpr auto list = std::tuple{
        required("repo_key", &R::repoKey),
        required("repo_name", &R::repoName),
        required("repo_root", &R::repoRoot),
        required("checkout_path", &R::checkoutPath),
        required("is_linked_worktree", &R::isLinkedWorktree),
    };
};

template <>
struct Fields<QuorlWorkspace> {
    using R = QuorlWorkspace;
    static constexpr auto list = std::tuple{
        required("workspace_id", &R::workspaceId),
        optional("label", &R::label),
        optional("number", &R::number),
        optional("active_tab_id", &R::activeTabId),
        optional("agent_status", &R::agentStatus),
        optional("focused", &R::focused),
        optional("pane_count", &R::paneCount),
        optional("tab_count", &R::tabCount),
        optional("worktree", &R::worktree),
    };
};

template <>
struct Fields<QuorlTab> {
    using R = QuorlTab;
    static constexpr auto list = std::tuple{
        required("tab_id", &R::tabId),
        optional("workspace_id", &R::workspaceId),
        optional("label", &R::label),
        optional("number", &R::number),
        optional("agent_status", &R::agentStatus),
        optional("focused", &R::focused),
        optional("pane_count", &R::paneCount),
    };
};

template <>
struct Fields<QuorlScroll> {
    using R = QuorlScroll;
    static constexpr auto list = std::tuple{
        required("offset_from_bottom", &R::offsetFromBottom),
        required("max_offset_from_bottom", &R::maxOffsetFromBottom),
        required("viewport_rows", &R::viewportRows),
    };
};

template <>
struct Fields<QuorlPane> {
    using R = QuorlPane;
    static constexpr auto list = std::tuple{
        required("pane_id", &R::paneId),
        optional("tab_id", &R::tabId),
        optional("workspace_id", &R::workspaceId),
        optional("terminal_id", &R::terminalId),
        optional("label", &R::label),
        optional("cwd", &R::cwd),
        optional("foreground_cwd", &R::foregroundCwd),
        optional("agent", &R::agent),
        optional("agent_status", &R::agentStatus),
        optional("focused", &R::focused),
        optional("revision", &R::revision),
        optional("scroll", &R::scroll),
    };
};

template <>
struct Fields<QuorlAgent> {
    using R = QuorlAgent;
    static constexpr auto list = std::tuple{
        required("agent", &R::agent),
        optional("agent_status", &R::agentStatus),
        optional("pane_id", &R::paneId),
        optional("tab_id", &R::tabId),
        optional("workspace_id", &R::workspaceId),
        optional("terminal_id", &R::terminalId),
        optional("cwd", &R::cwd),
        optional("message", &R::message),
        optional("display_agent", &R::displayAgent),
        optional("state_change_seq", &R::stateChangeSeq),
    };
};

template <>
struct Fields<QuorlRect> {
    using R = QuorlRect;
    static constexpr auto list = std::tuple{
        required("x", &R::x),
        required("y", &R::y),
        required("width", &R::width),
        required("height", &R::height),
    };
};

template <>
struct Fields<QuorlLayoutPane> {
    using R = QuorlLayoutPane;
    static constexpr auto list = std::tuple{
        required("pane_id", &R::paneId),
        optional("focused", &R::focused),
        required("rect", &R::rect),
    };
};

template <>
struct Fields<QuorlLayoutSplit> {
    using R = QuorlLayoutSplit;
    static constexpr auto list = std::tuple{
        optional("id", &R::id),
        required("direction", &R::direction),
        required("ratio", &R::ratio),
        required("rect", &R::rect),
    };
};

template <>
struct Fields<QuorlLayout> {
    using R = QuorlLayout;
    static constexpr auto list = std::tuple{
        optional("workspace_id", &R::workspaceId),
        optional("tab_id", &R::tabId),
        optional("zoomed", &R::zoomed),
        optional("focused_pane_id", &R::focusedPaneId),
        required("area", &R::area),
        required("panes", &R::panes),
        optional("splits", &R::splits),
    };
};

template <>
struct Fields<QuorlSessionInfo> {
    using R = QuorlSessionInfo;
    static constexpr auto list = std::tuple{
        required("name", &R::name),
        optional("default", &R::isDefault),
        optional("running", &R::running),
        optional("session_dir", &R::sessionDir),
        optional("socket_path", &R::socketPath),
    };
};

template <>
struct Fields<QuorlWorktreeSource> {
    using R = QuorlWorktreeSource;
    static constexpr auto list = std::tuple{
        required("repo_key", &R::repoKey),
        required("repo_name", &R::repoName),
        required("repo_root", &R::repoRoot),
        required("source_checkout_path", &R::sourceCheckoutPath),
        optional("source_workspace_id", &R::sourceWorkspaceId),
    };
};

template <>
struct Fields<QuorlWorktree> {
    using R = QuorlWorktree;
    static constexpr auto list = std::tuple{
        required("path", &R::path),
        optional("branch", &R::branch),
        optional("label", &R::label),
        required("is_linked_worktree", &R::isLinkedWorktree),
        optional("is_detached", &R::isDetached),
        optional("is_bare", &R::isBare),
        optional("is_prunable", &R::isPrunable),
        optional("open_workspace_id", &R::openWorkspaceId),
    };
};

// Read only: the client never writes a frame.
template <>
struct Fields<QuorlTerminalFrame> {
    using R = QuorlTerminalFrame;
    static constexpr auto list = std::tuple{
        optional("seq", &R::seq),
        optional("width", &R::width),
        optional("height", &R::height),
        optional("full", &R::full),
        required("bytes", &R::bytes),
    };
};

template <class R>
bool readRecord(const QJsonValue &v, R &out, QString &error, const QString &path)
{
    ObjectReader reader(v, path, error);
    const auto readField = [&](const auto &field) {
        if constexpr (std::remove_cvref_t<decltype(field)>::presence == Presence::required)
            reader.required(field.key, out.*field.member);
        else
            reader.optional(field.key, out.*field.member);
    };
    std::apply([&](const auto &...fields) { (readField(fields), ...); }, Fields<R>::list);
    return reader.ok();
}

template <class R>
QJsonObject writeRecord(const R &r);

QJsonValue jsonValue(const QString &v) { return v; }
QJsonValue jsonValue(bool v) { return v; }
QJsonValue jsonValue(qint64 v) { return v; }
QJsonValue jsonValue(double v) { return v; }
QJsonValue jsonValue(QuorlAgentStatus s) { return rawText(s); }
template <class R>
QJsonValue jsonValue(const R &record)
{
    return writeRecord(record);
}
template <class T>
QJsonValue jsonValue(const QList<T> &items)
{
    QJsonArray a;
    for (const T &item : items)
        a.append(jsonValue(item));
    return a;
}

template <class T>
void put(QJsonObject &o, const char *key, const T &value)
{
    o.insert(QLatin1String(key), jsonValue(value));
}
template <class T>
void put(QJsonObject &o, const char *key, const std::optional<T> &value)
{
    if (value)
        put(o, key, *value);
}

template <class R>
QJsonObject writeRecord(const R &r)
{
    QJsonObject o;
    std::apply([&](const auto &...fields) { (put(o, fields.key, r.*fields.member), ...); }, Fields<R>::list);
    return o;
}

} // namespace

// --- reading ---------------------------------------------------------------

bool readValue(const QJsonValue &v, QuorlAgentStatus &out, QString &error, const QString &path)
{
    QString text;
    if (!QuorlJson::readValue(v, text, error, path))
        return false;
    out = quorlAgentStatusFromRaw(text).value_or(QuorlAgentStatus::unknown);
    return true;
}

bool readValue(const QJsonValue &v, QuorlWorkspaceWorktree &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlWorkspace &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlTab &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlScroll &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlPane &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlAgent &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlRect &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlLayoutPane &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlLayoutSplit &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlLayout &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlSessionInfo &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlWorktreeSource &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlWorktree &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

bool readValue(const QJsonValue &v, QuorlTerminalFrame &out, QString &error, const QString &path)
{
    return readRecord(v, out, error, path);
}

// --- writing ---------------------------------------------------------------

QJsonObject toJson(const QuorlWorkspaceWorktree &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlWorkspace &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlTab &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlScroll &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlPane &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlAgent &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlRect &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlLayoutPane &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlLayoutSplit &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlLayout &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlSessionInfo &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlWorktreeSource &r) { return writeRecord(r); }
QJsonObject toJson(const QuorlWorktree &r) { return writeRecord(r); }

} // namespace kestrow

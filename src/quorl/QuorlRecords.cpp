#include "quorl/QuorlRecords.h"

#include "quorl/QuorlJson.h"

#include <QCollator>
#include <algorithm>

namespace kestrow {

using QuorlJson::ObjectReader;
using QuorlJson::put;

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
    return ObjectReader(v, path, error)
        .required("repo_key", out.repoKey)
        .required("repo_name", out.repoName)
        .required("repo_root", out.repoRoot)
        .required("checkout_path", out.checkoutPath)
        .required("is_linked_worktree", out.isLinkedWorktree)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlWorkspace &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("workspace_id", out.workspaceId)
        .optional("label", out.label)
        .optional("number", out.number)
        .optional("active_tab_id", out.activeTabId)
        .optional("agent_status", out.agentStatus)
        .optional("focused", out.focused)
        .optional("pane_count", out.paneCount)
        .optional("tab_count", out.tabCount)
        .optional("worktree", out.worktree)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlTab &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("tab_id", out.tabId)
        .optional("workspace_id", out.workspaceId)
        .optional("label", out.label)
        .optional("number", out.number)
        .optional("agent_status", out.agentStatus)
        .optional("focused", out.focused)
        .optional("pane_count", out.paneCount)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlScroll &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("offset_from_bottom", out.offsetFromBottom)
        .required("max_offset_from_bottom", out.maxOffsetFromBottom)
        .required("viewport_rows", out.viewportRows)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlPane &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("pane_id", out.paneId)
        .optional("tab_id", out.tabId)
        .optional("workspace_id", out.workspaceId)
        .optional("terminal_id", out.terminalId)
        .optional("label", out.label)
        .optional("cwd", out.cwd)
        .optional("foreground_cwd", out.foregroundCwd)
        .optional("agent", out.agent)
        .optional("agent_status", out.agentStatus)
        .optional("focused", out.focused)
        .optional("revision", out.revision)
        .optional("scroll", out.scroll)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlAgent &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("agent", out.agent)
        .optional("agent_status", out.agentStatus)
        .optional("pane_id", out.paneId)
        .optional("tab_id", out.tabId)
        .optional("workspace_id", out.workspaceId)
        .optional("terminal_id", out.terminalId)
        .optional("cwd", out.cwd)
        .optional("message", out.message)
        .optional("display_agent", out.displayAgent)
        .optional("state_change_seq", out.stateChangeSeq)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlRect &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("x", out.x)
        .required("y", out.y)
        .required("width", out.width)
        .required("height", out.height)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlLayoutPane &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("pane_id", out.paneId)
        .optional("focused", out.focused)
        .required("rect", out.rect)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlLayoutSplit &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .optional("id", out.id)
        .required("direction", out.direction)
        .required("ratio", out.ratio)
        .required("rect", out.rect)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlLayout &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .optional("workspace_id", out.workspaceId)
        .optional("tab_id", out.tabId)
        .optional("zoomed", out.zoomed)
        .optional("focused_pane_id", out.focusedPaneId)
        .required("area", out.area)
        .required("panes", out.panes)
        .optional("splits", out.splits)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlSessionInfo &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("name", out.name)
        .optional("default", out.isDefault)
        .optional("running", out.running)
        .optional("session_dir", out.sessionDir)
        .optional("socket_path", out.socketPath)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlWorktreeSource &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("repo_key", out.repoKey)
        .required("repo_name", out.repoName)
        .required("repo_root", out.repoRoot)
        .required("source_checkout_path", out.sourceCheckoutPath)
        .optional("source_workspace_id", out.sourceWorkspaceId)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlWorktree &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .required("path", out.path)
        .optional("branch", out.branch)
        .optional("label", out.label)
        .required("is_linked_worktree", out.isLinkedWorktree)
        .optional("is_detached", out.isDetached)
        .optional("is_bare", out.isBare)
        .optional("is_prunable", out.isPrunable)
        .optional("open_workspace_id", out.openWorkspaceId)
        .ok();
}

bool readValue(const QJsonValue &v, QuorlTerminalFrame &out, QString &error, const QString &path)
{
    return ObjectReader(v, path, error)
        .optional("seq", out.seq)
        .optional("width", out.width)
        .optional("height", out.height)
        .optional("full", out.full)
        .required("bytes", out.bytes)
        .ok();
}

// --- writing ---------------------------------------------------------------

namespace {
void put(QJsonObject &o, const char *key, const std::optional<QuorlAgentStatus> &s)
{
    if (s)
        o.insert(QLatin1String(key), rawText(*s));
}
template <class T>
void putRecord(QJsonObject &o, const char *key, const std::optional<T> &r)
{
    if (r)
        o.insert(QLatin1String(key), toJson(*r));
}
template <class T>
QJsonArray array(const QList<T> &items)
{
    QJsonArray a;
    for (const T &item : items)
        a.append(toJson(item));
    return a;
}
} // namespace

QJsonObject toJson(const QuorlWorkspaceWorktree &r)
{
    QJsonObject o;
    put(o, "repo_key", r.repoKey);
    put(o, "repo_name", r.repoName);
    put(o, "repo_root", r.repoRoot);
    put(o, "checkout_path", r.checkoutPath);
    put(o, "is_linked_worktree", r.isLinkedWorktree);
    return o;
}

QJsonObject toJson(const QuorlWorkspace &r)
{
    QJsonObject o;
    put(o, "workspace_id", r.workspaceId);
    put(o, "label", r.label);
    put(o, "number", r.number);
    put(o, "active_tab_id", r.activeTabId);
    put(o, "agent_status", r.agentStatus);
    put(o, "focused", r.focused);
    put(o, "pane_count", r.paneCount);
    put(o, "tab_count", r.tabCount);
    putRecord(o, "worktree", r.worktree);
    return o;
}

QJsonObject toJson(const QuorlTab &r)
{
    QJsonObject o;
    put(o, "tab_id", r.tabId);
    put(o, "workspace_id", r.workspaceId);
    put(o, "label", r.label);
    put(o, "number", r.number);
    put(o, "agent_status", r.agentStatus);
    put(o, "focused", r.focused);
    put(o, "pane_count", r.paneCount);
    return o;
}

QJsonObject toJson(const QuorlScroll &r)
{
    QJsonObject o;
    put(o, "offset_from_bottom", r.offsetFromBottom);
    put(o, "max_offset_from_bottom", r.maxOffsetFromBottom);
    put(o, "viewport_rows", r.viewportRows);
    return o;
}

QJsonObject toJson(const QuorlPane &r)
{
    QJsonObject o;
    put(o, "pane_id", r.paneId);
    put(o, "tab_id", r.tabId);
    put(o, "workspace_id", r.workspaceId);
    put(o, "terminal_id", r.terminalId);
    put(o, "label", r.label);
    put(o, "cwd", r.cwd);
    put(o, "foreground_cwd", r.foregroundCwd);
    put(o, "agent", r.agent);
    put(o, "agent_status", r.agentStatus);
    put(o, "focused", r.focused);
    put(o, "revision", r.revision);
    putRecord(o, "scroll", r.scroll);
    return o;
}

QJsonObject toJson(const QuorlAgent &r)
{
    QJsonObject o;
    put(o, "agent", r.agent);
    put(o, "agent_status", r.agentStatus);
    put(o, "pane_id", r.paneId);
    put(o, "tab_id", r.tabId);
    put(o, "workspace_id", r.workspaceId);
    put(o, "terminal_id", r.terminalId);
    put(o, "cwd", r.cwd);
    put(o, "message", r.message);
    put(o, "display_agent", r.displayAgent);
    put(o, "state_change_seq", r.stateChangeSeq);
    return o;
}

QJsonObject toJson(const QuorlRect &r)
{
    QJsonObject o;
    put(o, "x", r.x);
    put(o, "y", r.y);
    put(o, "width", r.width);
    put(o, "height", r.height);
    return o;
}

QJsonObject toJson(const QuorlLayoutPane &r)
{
    QJsonObject o;
    put(o, "pane_id", r.paneId);
    put(o, "focused", r.focused);
    o.insert(QLatin1String("rect"), toJson(r.rect));
    return o;
}

QJsonObject toJson(const QuorlLayoutSplit &r)
{
    QJsonObject o;
    put(o, "id", r.id);
    put(o, "direction", r.direction);
    put(o, "ratio", r.ratio);
    o.insert(QLatin1String("rect"), toJson(r.rect));
    return o;
}

QJsonObject toJson(const QuorlLayout &r)
{
    QJsonObject o;
    put(o, "workspace_id", r.workspaceId);
    put(o, "tab_id", r.tabId);
    put(o, "zoomed", r.zoomed);
    put(o, "focused_pane_id", r.focusedPaneId);
    o.insert(QLatin1String("area"), toJson(r.area));
    o.insert(QLatin1String("panes"), array(r.panes));
    if (r.splits)
        o.insert(QLatin1String("splits"), array(*r.splits));
    return o;
}

QJsonObject toJson(const QuorlSessionInfo &r)
{
    QJsonObject o;
    put(o, "name", r.name);
    put(o, "default", r.isDefault);
    put(o, "running", r.running);
    put(o, "session_dir", r.sessionDir);
    put(o, "socket_path", r.socketPath);
    return o;
}

QJsonObject toJson(const QuorlWorktreeSource &r)
{
    QJsonObject o;
    put(o, "repo_key", r.repoKey);
    put(o, "repo_name", r.repoName);
    put(o, "repo_root", r.repoRoot);
    put(o, "source_checkout_path", r.sourceCheckoutPath);
    put(o, "source_workspace_id", r.sourceWorkspaceId);
    return o;
}

QJsonObject toJson(const QuorlWorktree &r)
{
    QJsonObject o;
    put(o, "path", r.path);
    put(o, "branch", r.branch);
    put(o, "label", r.label);
    put(o, "is_linked_worktree", r.isLinkedWorktree);
    put(o, "is_detached", r.isDetached);
    put(o, "is_bare", r.isBare);
    put(o, "is_prunable", r.isPrunable);
    put(o, "open_workspace_id", r.openWorkspaceId);
    return o;
}

} // namespace kestrow

#include "workspace/WorkspaceOverviewModel.h"

#include "quorl/WorkspaceGroups.h"
#include "quorl/session/QuorlSession.h"
#include "workspace/NavigationRules.h"

#include <algorithm>
#include <cmath>

namespace kestrow::workspace {

namespace {

QString trimmedBlanks(const QString &text)
{
    qsizetype from = 0, to = text.size();
    while (from < to && (text.at(from) == QLatin1Char(' ') || text.at(from) == QLatin1Char('\t')))
        ++from;
    while (to > from && (text.at(to - 1) == QLatin1Char(' ') || text.at(to - 1) == QLatin1Char('\t')))
        --to;
    return text.mid(from, to - from);
}

} // namespace

WorkspaceOverviewModel::WorkspaceOverviewModel(QuorlSession *session, double cellAspect, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_highlighted(session ? session->selectedWorkspaceId() : std::nullopt)
    , m_cellAspect(std::clamp(std::isfinite(cellAspect) ? cellAspect : 1.6, 0.4, 3.0))
{
}

QuorlSession *WorkspaceOverviewModel::session() const
{
    return m_session;
}

void WorkspaceOverviewModel::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    Q_EMIT queryChanged();
}

void WorkspaceOverviewModel::setHighlighted(std::optional<QString> id)
{
    if (id == m_highlighted)
        return;
    m_highlighted = std::move(id);
    Q_EMIT highlightedChanged();
}

QList<QuorlWorkspace> WorkspaceOverviewModel::filtered() const
{
    QList<QuorlWorkspace> out;
    if (!m_session)
        return out;
    const QString needle = trimmedBlanks(m_query);
    for (const WorkspaceGroups::Row &row : WorkspaceGroups::rows(m_session->workspaces())) {
        const QuorlWorkspace &w = row.workspace;
        if (needle.isEmpty() || w.displayName().contains(needle, Qt::CaseInsensitive)
            || (w.worktree && w.worktree->repoName.contains(needle, Qt::CaseInsensitive)))
            out.append(w);
    }
    return out;
}

std::optional<WorkspacePicture> WorkspaceOverviewModel::picture(const QString &workspaceId) const
{
    if (!m_session)
        return std::nullopt;
    const auto it = m_session->workspacePictures().constFind(workspaceId);
    if (it == m_session->workspacePictures().constEnd())
        return std::nullopt;
    return *it;
}

void WorkspaceOverviewModel::moveHighlight(PaneDirection direction, int columns)
{
    QStringList ids;
    for (const QuorlWorkspace &w : filtered())
        ids << w.workspaceId;
    if (ids.isEmpty())
        return;
    const qsizetype i = m_highlighted ? ids.indexOf(*m_highlighted) : -1;
    if (i < 0) {
        setHighlighted(ids.first());
        return;
    }
    qsizetype next = i;
    switch (direction) {
    case PaneDirection::left:
        next = std::max<qsizetype>(i - 1, 0);
        break;
    case PaneDirection::right:
        next = std::min<qsizetype>(i + 1, ids.size() - 1);
        break;
    case PaneDirection::up:
        next = i - columns >= 0 ? i - columns : i;
        break;
    case PaneDirection::down:
        next = i + columns < ids.size() ? i + columns : i;
        break;
    }
    setHighlighted(ids.at(next));
}

void WorkspaceOverviewModel::syncHighlight()
{
    QStringList ids;
    for (const QuorlWorkspace &w : filtered())
        ids << w.workspaceId;
    if (m_highlighted && ids.contains(*m_highlighted))
        return;
    const std::optional<QString> selected = m_session ? m_session->selectedWorkspaceId() : std::nullopt;
    if (selected && ids.contains(*selected))
        setHighlighted(selected);
    else
        setHighlighted(ids.isEmpty() ? std::nullopt : std::optional<QString>(ids.first()));
}

} // namespace kestrow::workspace

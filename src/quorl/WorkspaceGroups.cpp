#include "quorl/WorkspaceGroups.h"

#include "quorl/ShellWord.h"

namespace kestrow {

namespace {
bool isMain(const QuorlWorkspace &w) { return w.worktree && !w.worktree->isLinkedWorktree; }
bool isLinked(const QuorlWorkspace &w) { return w.worktree && w.worktree->isLinkedWorktree; }

QList<QuorlWorkspace> linkedOf(const QString &repoKey, const QList<QuorlWorkspace> &workspaces)
{
    QList<QuorlWorkspace> children;
    for (const QuorlWorkspace &w : workspaces)
        if (isLinked(w) && w.worktree->repoKey == repoKey)
            children.append(w);
    return children;
}
} // namespace

QuorlWorkspace::Kind WorkspaceGroups::kind(const QuorlWorkspace &workspace)
{
    if (!workspace.worktree)
        return QuorlWorkspace::Kind::plain;
    return workspace.worktree->isLinkedWorktree ? QuorlWorkspace::Kind::linkedWorktree
                                                : QuorlWorkspace::Kind::repoPrimary;
}

QList<WorkspaceGroups::Row> WorkspaceGroups::rows(const QList<QuorlWorkspace> &workspaces)
{
    QHash<QString, QString> heads; // repository key -> workspace id of its group head
    for (const QuorlWorkspace &w : workspaces)
        if (isMain(w) && !heads.contains(w.worktree->repoKey))
            heads.insert(w.worktree->repoKey, w.workspaceId);

    QList<Row> result;
    result.reserve(workspaces.size());
    for (const QuorlWorkspace &w : workspaces) {
        if (isLinked(w) && heads.contains(w.worktree->repoKey))
            continue;
        QList<QuorlWorkspace> children;
        if (w.worktree && heads.value(w.worktree->repoKey) == w.workspaceId)
            children = linkedOf(w.worktree->repoKey, workspaces);
        result.append(Row{w, 0, !children.isEmpty()});
        for (const QuorlWorkspace &child : children)
            result.append(Row{child, 1, false});
    }
    return result;
}

QList<QuorlWorkspace> WorkspaceGroups::linkedWorktrees(const QuorlWorkspace &workspace,
                                                       const QList<QuorlWorkspace> &workspaces)
{
    if (!isMain(workspace))
        return {};
    for (const QuorlWorkspace &w : workspaces) {
        if (isMain(w) && w.worktree->repoKey == workspace.worktree->repoKey) {
            if (w.workspaceId != workspace.workspaceId)
                return {};
            return linkedOf(workspace.worktree->repoKey, workspaces);
        }
    }
    return {};
}

QString headBranchScript(const QStringList &paths)
{
    return QStringLiteral("for p in ") + shellJoin(paths)
        + QStringLiteral("; do "
                         "if b=$(git -C \"$p\" symbolic-ref --quiet --short HEAD 2>/dev/null); then :; "
                         "elif h=$(git -C \"$p\" rev-parse --short HEAD 2>/dev/null); then b=\"@$h\"; "
                         "else b=\"\"; fi; printf '%s\\t%s\\n' \"$p\" \"$b\"; done");
}

QHash<QString, QString> parseHeadBranches(const QString &output)
{
    QHash<QString, QString> map;
    const auto lines = QStringView(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QStringView line : lines) {
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (tab < 0)
            continue;
        const QStringView branch = line.mid(tab + 1);
        if (branch.isEmpty())
            continue;
        map.insert(line.left(tab).toString(), branch.toString());
    }
    return map;
}

} // namespace kestrow

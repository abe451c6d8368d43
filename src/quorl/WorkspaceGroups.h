#pragma once

#include "quorl/QuorlRecords.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace kestrow {

// The workspace list grouped by git repository: a repository's first main
// checkout, then its linked worktrees one level in; everything else in order.
struct WorkspaceGroups {
    struct Row {
        QuorlWorkspace workspace;
        int depth = 0;
        bool isGroupHead = false;

        const QString &id() const { return workspace.workspaceId; }
        bool operator==(const Row &) const = default;
    };

    static QList<Row> rows(const QList<QuorlWorkspace> &workspaces);

    // The linked worktrees listed under `workspace` by rows().
    static QList<QuorlWorkspace> linkedWorktrees(const QuorlWorkspace &workspace,
                                                 const QList<QuorlWorkspace> &workspaces);

    static QuorlWorkspace::Kind kind(const QuorlWorkspace &workspace);
};

inline size_t qHash(const WorkspaceGroups::Row &row, size_t seed = 0)
{
    return qHash(row.workspace.workspaceId, seed);
}

// One shell script that prints "path<TAB>branch" for each checkout (branch
// "@<short hash>" for a detached head, empty for no checkout). Paths are
// quoted by the shell-word helper, so no path can change what it does.
QString headBranchScript(const QStringList &paths);

// Path to branch; lines without a tab or with an empty branch are skipped.
QHash<QString, QString> parseHeadBranches(const QString &output);

} // namespace kestrow

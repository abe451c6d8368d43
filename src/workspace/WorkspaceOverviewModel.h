#pragma once

#include "quorl/PaneDirection.h"
#include "quorl/QuorlRecords.h"
#include "quorl/session/WorkspacePicture.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

// The model of one open overview: the search text, the keyboard highlight
// and the spaces to show. Lives from the overview's opening to its closing;
// never changes the session. Main thread only.
class WorkspaceOverviewModel : public QObject {
    Q_OBJECT
public:
    WorkspaceOverviewModel(QuorlSession *session, double cellAspect, QObject *parent = nullptr);

    const QString &query() const { return m_query; }
    void setQuery(const QString &query);
    const std::optional<QString> &highlighted() const { return m_highlighted; }
    double cellAspect() const { return m_cellAspect; }
    QuorlSession *session() const;

    // The spaces in the sidebar's order, narrowed by the trimmed query
    // (display name or repository name, case-insensitively).
    QList<QuorlWorkspace> filtered() const;
    std::optional<WorkspacePicture> picture(const QString &workspaceId) const;
    void moveHighlight(PaneDirection direction, int columns);
    // Puts the highlight back onto a shown space.
    void syncHighlight();

Q_SIGNALS:
    void queryChanged();
    void highlightedChanged();

private:
    void setHighlighted(std::optional<QString> id);
    QPointer<QuorlSession> m_session;
    QString m_query;
    std::optional<QString> m_highlighted;
    double m_cellAspect;
};

} // namespace kestrow::workspace

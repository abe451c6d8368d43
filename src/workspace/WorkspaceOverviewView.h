#pragma once

#include "quorl/PaneDirection.h"
#include "quorl/QuorlRecords.h"
#include "quorl/session/WorkspacePicture.h"
#include "terminal/Prompts.h"
#include "workspace/SpacePrompts.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

class WorktreePicker;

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

// The miniature of one space: its last picture, each pane's image where the
// pane lies, over the palette's background; the surface colour without one.
class OverviewThumbnail : public QWidget {
    Q_OBJECT
public:
    explicit OverviewThumbnail(QWidget *parent = nullptr);
    void setPicture(std::optional<WorkspacePicture> picture);
    const std::optional<WorkspacePicture> &picture() const { return m_picture; }
    // Draws the picture into `target` (the drawing rules, for tests too).
    static void draw(QPainter &painter, QRectF target, const std::optional<WorkspacePicture> &picture);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<WorkspacePicture> m_picture;
};

// The all-spaces overview laid over the workspace screen: a searchable grid
// of tiles; arrows move the highlight, Return or a click opens a space,
// Escape closes. Identifier "quorl.overview"; tiles
// "quorl.overview.tile.<id>".
class WorkspaceOverviewView : public QWidget {
    Q_OBJECT
public:
    WorkspaceOverviewView(QuorlSession *session, WorkspaceOverviewModel *model, std::function<void()> close,
                          std::function<void(const QString &)> pick, QWidget *parent = nullptr);
    ~WorkspaceOverviewView() override;

    WorkspaceOverviewModel *model() const { return m_model; }
    int columns() const { return m_columns; }
    static int columnCount(double width);
    QLineEdit *searchField() const { return m_search; }
    // The built tile of a space; none while its place is still far from view.
    QWidget *tile(const QString &workspaceId) const;
    // The place a space's tile has in the grid, built or not.
    QWidget *tilePlace(const QString &workspaceId) const;
    int builtTileCount() const;
    const std::optional<QString> &hovered() const { return m_hovered; }

    // What tiles and their menus hand up.
    void showPrompt(NamePrompt prompt);
    void showConfirm(ConfirmPrompt prompt);
    void openWorktreePicker(const QuorlWorkspace &primary);
    void setHovered(const std::optional<QString> &id) { m_hovered = id; }
    void pick(const QString &workspaceId);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool handleKey(QKeyEvent *event);
    // Tells a screen reader which space the keyboard highlight is on.
    void announceHighlight();
    void rebuild();
    void restyle();
    // Centred (on appearing, at once) or only as far as needed, animated.
    void scrollToHighlight(bool centred);
    void buildNearTiles();

    QPointer<QuorlSession> m_session;
    WorkspaceOverviewModel *m_model;
    std::function<void()> m_close;
    std::function<void(const QString &)> m_pick;
    std::optional<QString> m_hovered;
    int m_columns = 2;
    QStringList m_workspaceIds;

    QLineEdit *m_search = nullptr;
    QToolButton *m_clear = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_grid = nullptr;
    QGridLayout *m_gridLayout = nullptr;
    QLabel *m_none = nullptr;
    std::unique_ptr<SpacePromptViews> m_prompts;
    int m_tileHeight = 0;
    bool m_placed = false;
    int m_blockHeight = 10;
    QPointer<QPropertyAnimation> m_scrolling;
};

} // namespace kestrow::workspace

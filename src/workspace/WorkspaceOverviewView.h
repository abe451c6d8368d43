#pragma once

#include "quorl/QuorlRecords.h"
#include "workspace/WorkspaceOverviewModel.h"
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
    QWidget *buildSearchBox();
    QWidget *buildNewSpaceButton();
    QWidget *buildGrid();
    void wireModel();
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

#pragma once

#include "connect/ConnectionListModel.h"

#include <QListWidget>
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QListWidgetItem;
class QVBoxLayout;
class QLabel;
class QMessageBox;
class QPushButton;

namespace kestrow {

// The rows of the list: Return connects the selected row, the menu key and a
// right click open its menu.
class ConnectionRows : public QListWidget {
    Q_OBJECT
public:
    using QListWidget::QListWidget;
    std::function<bool()> onReturn;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Tab leaves the list (and the toggle inside it) like any other control,
    // rather than cycling through the rows' widgets.
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

// What a main window shows while it has no tab: the title, "New
// Connection…" and the list of This Computer, My Computers and the saved
// connections. Renders a ConnectionListModel.
class ConnectionListView : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionListView(ConnectionListServices services, QWidget *parent = nullptr);

    ConnectionListModel &model() { return *m_model; }
    ConnectionRows *rows() const { return m_rows; }
    // The list item of a row id, if it is shown.
    QListWidgetItem *itemFor(const QUuid &id) const;
    // Opens the row's menu at the given point (global); for the view and tests.
    void openMenu(const QUuid &rowId, const QPoint &globalPos);

private:
    void buildHeader(QWidget *column, QVBoxLayout *layout);
    void buildRows(QWidget *column, QVBoxLayout *layout);
    void wireRows();
    void render();
    // One row's widget, its item's flags and spoken texts set.
    QWidget *headerRow(const ConnectionListModel::Row &row, QListWidgetItem *item);
    QWidget *emptySavedRow(const ConnectionListModel::Row &row, QListWidgetItem *item);
    QWidget *serverModeRow(const ConnectionListModel::Row &row, QListWidgetItem *item);
    QWidget *connectionRow(const ConnectionListModel::Row &row, QListWidgetItem *item);
    void renderProblem();
    void showRemoval();
    void showFailure();

    ConnectionListModel *m_model;
    QPushButton *m_new;
    ConnectionRows *m_rows;
    QLabel *m_problem;
    QPointer<QMessageBox> m_dialog;
    bool m_rendering = false;
    // The model's selection is following the rows' current item.
    bool m_followingView = false;
};

} // namespace kestrow

#pragma once

#include <QWidget>

class QListView;
class QPushButton;
class QStackedWidget;
class QLabel;

namespace kestrow {

class GosswayLog;
class GosswayLogModel;

// The connection log page: every line of the log, oldest at the top, live as
// lines arrive (the view follows the bottom while it is there); rows can be
// selected and copied (Ctrl+C or the context menu); "Clear" empties the log.
class GosswayLogView : public QWidget {
    Q_OBJECT
public:
    explicit GosswayLogView(GosswayLog &log, QWidget *parent = nullptr);

    // The Clear button's action.
    void clear();
    // Puts the selected lines (all lines when none is selected) on the clipboard.
    void copySelection();

    // For tests.
    QListView *list() const { return m_list; }
    QPushButton *clearButton() const { return m_clear; }
    bool isEmptyStateShown() const;
    GosswayLogModel *model() const { return m_model; }

private:
    void buildList();
    void buildEmptyPage();
    void followBottom();
    void updateState();

    GosswayLog *m_log;
    GosswayLogModel *m_model = nullptr;
    QListView *m_list = nullptr;
    QPushButton *m_clear = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_empty = nullptr;
};

} // namespace kestrow

#pragma once

#include "files/FileRecords.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;
class QToolButton;

namespace kestrow::files {

class FileViewerModel;

// The directory listing as an expandable tree, or the entries whose name
// matches the filter. The tree is drawn lazily by a list view; Up and Down
// move, Right opens a folder and Left closes it (or goes to its parent),
// Return opens a file or toggles a folder.
class DirectoryTreeList : public QWidget {
    Q_OBJECT
public:
    struct Row {
        const DirectoryTreeNode *node = nullptr;
        int depth = 0;
    };
    // The tree's rows in pre-order; children of collapsed folders left out.
    static QList<Row> visibleRows(const QList<DirectoryTreeNode> &nodes, int depth, const QSet<QString> &expanded);

    // Roles of the list model beyond the display text.
    enum Roles { PathRole = Qt::UserRole + 1, IdentifierRole, IsDirectoryRole, DepthRole };

    DirectoryTreeList(FileViewerModel *model, bool isCompact, QWidget *parent = nullptr);

    QListView *listView() const { return m_view; }
    QLineEdit *searchField() const { return m_search; }
    QLabel *warning() const { return m_warning; }
    QLabel *countLabel() const { return m_count; }
    // The text rows on show (names in the tree, paths in the filter results).
    QStringList shownTexts() const;
    // Toggles a folder's expansion or opens a file, as a click on its row does.
    void activate(const QModelIndex &index);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class ListModel;
    void refresh();

    QPointer<FileViewerModel> m_model;
    bool m_compact;
    QLineEdit *m_search = nullptr;
    QToolButton *m_clear = nullptr;
    QLabel *m_count = nullptr;
    QLabel *m_warning = nullptr;
    QWidget *m_spinner = nullptr;
    QListView *m_view = nullptr;
    ListModel *m_list = nullptr;
};

} // namespace kestrow::files

#include "files/DirectoryTreeList.h"

#include "files/FileViewerModel.h"
#include "files/FileViewerStyle.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::files {

namespace {

QString nameOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

QList<DirectoryTreeList::Row> DirectoryTreeList::visibleRows(const QList<DirectoryTreeNode> &nodes, int depth,
                                                             const QSet<QString> &expanded)
{
    QList<Row> out;
    // An explicit stack: a deep tree must not deepen the call stack.
    struct Frame {
        const QList<DirectoryTreeNode> *nodes;
        qsizetype next;
        int depth;
    };
    QList<Frame> stack{{&nodes, 0, depth}};
    while (!stack.isEmpty()) {
        Frame &f = stack.last();
        if (f.next >= f.nodes->size()) {
            stack.removeLast();
            continue;
        }
        const DirectoryTreeNode &node = (*f.nodes)[f.next++];
        out.append({&node, f.depth});
        if (node.entry.isDirectory && !node.children.isEmpty() && expanded.contains(node.entry.path))
            stack.append({&node.children, 0, f.depth + 1});
    }
    return out;
}

// ---------------------------------------------------------------------------

class DirectoryTreeList::ListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    struct Item {
        RemoteEntry entry;
        int depth = 0;
        int descendants = 0;
        bool filterResult = false;
        bool message = false; // the no-match line
        QString text;
    };
    QList<Item> items;
    QPointer<FileViewerModel> model;
    bool compact = false;

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(items.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= items.size())
            return {};
        const Item &it = items[index.row()];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return it.text;
        case PathRole: return it.entry.path;
        case IdentifierRole:
            return it.message || it.filterResult ? QString() : QStringLiteral("quorl.fileviewer.entry.") + it.entry.path;
        case IsDirectoryRole: return it.entry.isDirectory;
        case DepthRole: return it.depth;
        case Qt::UserRole + 10: return it.entry.isSymlink;
        case Qt::UserRole + 11:
            return it.entry.isDirectory && !it.filterResult ? QString::number(it.descendants) : QString();
        default: return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid() || items[index.row()].message)
            return Qt::ItemIsEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    void reset(QList<Item> next)
    {
        beginResetModel();
        items = std::move(next);
        endResetModel();
    }
};

namespace {

class RowDelegate : public QStyledItemDelegate {
public:
    RowDelegate(QWidget *owner, std::function<bool(const QString &)> selected, std::function<bool(const QString &)> expanded,
                QObject *parent)
        : QStyledItemDelegate(parent), m_owner(owner), m_selected(std::move(selected)), m_expanded(std::move(expanded))
    {
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return {option.rect.width(), QFontMetrics(style::monospaced(style::callout(m_owner))).height() + 8};
    }
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QString path = index.data(DirectoryTreeList::PathRole).toString();
        const QString text = index.data(Qt::DisplayRole).toString();
        const bool dir = index.data(DirectoryTreeList::IsDirectoryRole).toBool();
        const int depth = index.data(DirectoryTreeList::DepthRole).toInt();
        const QString id = index.data(DirectoryTreeList::IdentifierRole).toString();
        const bool message = path.isEmpty() && !text.isEmpty();
        const bool treeRow = !id.isEmpty();
        QRect r = option.rect;
        p->save();
        if (!message && m_selected(path) && !dir) {
            QColor bg = style::accent(m_owner);
            bg.setAlphaF(0.18f);
            p->fillRect(r, bg);
        }
        if (option.state & QStyle::State_HasFocus) {
            QColor ring = style::accent(m_owner);
            ring.setAlphaF(0.6f);
            p->setPen(ring);
            p->drawRect(r.adjusted(0, 0, -1, -1));
        }
        const QColor primary = option.palette.color(QPalette::Text);
        const QColor secondary = style::secondary(m_owner);
        if (message) {
            p->setFont(style::caption(m_owner));
            p->setPen(secondary);
            p->drawText(r.adjusted(12, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
            p->restore();
            return;
        }
        int x = r.left() + 8 + (treeRow ? depth * 16 : 0);
        if (treeRow) {
            if (dir) {
                QFont cf = style::caption2(m_owner);
                cf.setWeight(QFont::DemiBold);
                p->setFont(cf);
                p->setPen(secondary);
                p->drawText(QRect(x, r.top(), 12, r.height()), Qt::AlignCenter,
                            m_expanded(path) ? QStringLiteral("\u2304") : QStringLiteral("\u203A"));
            }
            x += 12 + 8;
        }
        const QIcon icon = style::symbol(dir ? QStringLiteral("folder") : QStringLiteral("doc"),
                                         dir ? style::accent(m_owner) : secondary);
        QIcon realIcon = icon;
        if (index.data(Qt::UserRole + 10).toBool())
            realIcon = style::symbol(QStringLiteral("link"), secondary);
        realIcon.paint(p, QRect(x, r.top() + (r.height() - 16) / 2, 16, 16));
        x += 16 + 8;
        QFont mono = style::monospaced(style::callout(m_owner));
        p->setFont(mono);
        const QFontMetrics fm(mono);
        QString count = index.data(Qt::UserRole + 11).toString();
        int countWidth = 0;
        QFont small = style::caption2(m_owner);
        if (treeRow && dir && !count.isEmpty())
            countWidth = QFontMetrics(small).horizontalAdvance(count) + 8;
        const int avail = r.right() - 8 - x - countWidth;
        p->setPen(!treeRow && dir ? secondary : primary);
        const QString shown = fm.elidedText(text, treeRow ? Qt::ElideRight : Qt::ElideLeft, std::max(0, avail));
        p->drawText(QRect(x, r.top(), avail, r.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
        if (countWidth) {
            p->setFont(small);
            p->setPen(style::tertiary(m_owner));
            p->drawText(QRect(x + fm.horizontalAdvance(shown) + 8, r.top(), countWidth, r.height()),
                        Qt::AlignVCenter | Qt::AlignLeft, count);
        }
        p->restore();
    }

private:
    QWidget *m_owner;
    std::function<bool(const QString &)> m_selected;
    std::function<bool(const QString &)> m_expanded;
};

} // namespace

DirectoryTreeList::DirectoryTreeList(FileViewerModel *model, bool isCompact, QWidget *parent)
    : QWidget(parent), m_model(model), m_compact(isCompact)
{
    setObjectName(QStringLiteral("quorl.fileviewer.directory"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *searchRow = new QWidget(this);
    auto *srow = new QHBoxLayout(searchRow);
    srow->setContentsMargins(12, 6, 12, 6);
    srow->setSpacing(6);
    auto *glass = new QLabel(searchRow);
    glass->setPixmap(style::symbol(QStringLiteral("magnifyingglass"), style::secondary(this)).pixmap(16, 16));
    srow->addWidget(glass);
    m_search = new QLineEdit(searchRow);
    m_search->setObjectName(QStringLiteral("quorl.fileviewer.search"));
    m_search->setPlaceholderText(QStringLiteral("Find by file name"));
    m_search->setFrame(false);
    m_search->setAccessibleName(QStringLiteral("Find by file name"));
    srow->addWidget(m_search, 1);
    m_clear = style::symbolButton(QStringLiteral("xmark.circle.fill"), QStringLiteral("Clear"),
                                  QStringLiteral("quorl.fileviewer.search.clear"), searchRow);
    srow->addWidget(m_clear);
    m_count = new QLabel(searchRow);
    m_count->setFont(style::caption2(this));
    style::setTertiaryInk(m_count);
    srow->addWidget(m_count);
    col->addWidget(searchRow);
    col->addWidget(style::divider(this));
    m_warning = style::notice(this);
    m_warning->setObjectName(QStringLiteral("quorl.fileviewer.directory.cut"));
    m_warning->setContentsMargins(12, 4, 12, 4);
    col->addWidget(m_warning);
    m_spinner = new QWidget(this);
    auto *sp = new QVBoxLayout(m_spinner);
    sp->addStretch(1);
    sp->addWidget(style::busyIndicator(m_spinner), 0, Qt::AlignCenter);
    sp->addStretch(1);
    col->addWidget(m_spinner, 1);

    m_list = new ListModel(this);
    m_list->model = model;
    m_list->compact = isCompact;
    m_view = new QListView(this);
    m_view->setObjectName(QStringLiteral("quorl.fileviewer.directory.list"));
    m_view->setAccessibleName(tr("Files"));
    m_view->setModel(m_list);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setUniformItemSizes(true);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setAutoFillBackground(false);
    QPointer<FileViewerModel> guard(model);
    const bool compact = isCompact;
    m_view->setItemDelegate(new RowDelegate(
        this,
        [guard, compact](const QString &path) {
            return !compact && guard && guard->selection() && guard->selection()->kind == Selection::Case::view
                && sameText(guard->selection()->path, path);
        },
        [guard](const QString &path) { return guard && guard->expandedDirectories().contains(path); }, this));
    col->addWidget(m_view, 1);
    m_view->installEventFilter(this);
    m_search->installEventFilter(this);

    connect(m_view, &QListView::clicked, this, &DirectoryTreeList::activate);
    connect(m_view, &QListView::activated, this, &DirectoryTreeList::activate);
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_model)
            m_model->setQuery(text);
    });
    connect(m_clear, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->setQuery(QString());
    });
    if (m_model)
        connect(m_model, &FileViewerModel::changed, this, &DirectoryTreeList::refresh);
    refresh();
}

void DirectoryTreeList::activate(const QModelIndex &index)
{
    if (!m_model || !index.isValid() || index.row() >= m_list->items.size())
        return;
    const ListModel::Item &it = m_list->items[index.row()];
    if (it.message)
        return;
    if (it.entry.isDirectory) {
        if (it.filterResult)
            return;
        QSet<QString> expanded = m_model->expandedDirectories();
        if (expanded.contains(it.entry.path))
            expanded.remove(it.entry.path);
        else
            expanded.insert(it.entry.path);
        m_model->setExpandedDirectories(std::move(expanded));
        return;
    }
    m_model->setSelection(Selection::view(it.entry.path));
}

QStringList DirectoryTreeList::shownTexts() const
{
    QStringList out;
    if (!m_view->isVisible() && m_view->isHidden())
        return out;
    for (const auto &it : m_list->items)
        out.append(it.text);
    return out;
}

void DirectoryTreeList::refresh()
{
    if (!m_model)
        return;
    const QString query = m_model->query();
    if (m_search->text() != query)
        m_search->setText(query);
    m_clear->setVisible(!query.isEmpty());
    const auto &tree = m_model->tree();
    m_count->setVisible(tree.has_value());
    if (tree)
        m_count->setText(QString::number(tree->total));
    m_warning->setVisible(tree && tree->truncated);
    if (tree && tree->truncated)
        m_warning->setText(QStringLiteral("Listing cut at %1 entries; deeper items are missing.").arg(tree->total));
    const auto &filtered = m_model->filtered();
    const bool showList = filtered.has_value() || tree.has_value();
    m_spinner->setVisible(!showList);
    m_view->setVisible(showList);

    QList<ListModel::Item> items;
    if (filtered) {
        if (filtered->isEmpty()) {
            ListModel::Item msg;
            msg.message = true;
            msg.text = QStringLiteral("No file name contains \u201C") + query + QStringLiteral("\u201D.");
            items.append(msg);
        }
        for (const RemoteEntry &e : *filtered) {
            ListModel::Item it;
            it.entry = e;
            it.filterResult = true;
            it.text = e.path;
            items.append(it);
        }
    } else if (tree) {
        for (const Row &row : visibleRows(tree->roots, 0, m_model->expandedDirectories())) {
            ListModel::Item it;
            it.entry = row.node->entry;
            it.depth = row.depth;
            it.descendants = row.node->descendantCount;
            it.text = nameOf(row.node->entry.path);
            items.append(it);
        }
    }
    // Only a change of rows resets the view (and its keyboard position).
    bool same = items.size() == m_list->items.size();
    for (qsizetype i = 0; same && i < items.size(); ++i) {
        const auto &a = items[i];
        const auto &b = m_list->items[i];
        same = a.entry == b.entry && a.depth == b.depth && a.text == b.text && a.filterResult == b.filterResult
            && a.descendants == b.descendants;
    }
    if (same) {
        m_view->viewport()->update();
        return;
    }
    const QString currentPath = m_view->currentIndex().data(PathRole).toString();
    m_list->reset(std::move(items));
    if (!currentPath.isEmpty()) {
        for (qsizetype i = 0; i < m_list->items.size(); ++i) {
            if (m_list->items[i].entry.path == currentPath) {
                m_view->setCurrentIndex(m_list->index(int(i)));
                break;
            }
        }
    }
}

bool DirectoryTreeList::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (watched == m_search && key->key() == Qt::Key_Down) {
        m_view->setFocus(Qt::TabFocusReason);
        if (!m_view->currentIndex().isValid() && m_list->rowCount({}) > 0)
            m_view->setCurrentIndex(m_list->index(0));
        return true;
    }
    if (watched != m_view || !m_model)
        return QWidget::eventFilter(watched, event);
    const QModelIndex current = m_view->currentIndex();
    if (!current.isValid() || current.row() >= m_list->items.size())
        return QWidget::eventFilter(watched, event);
    const ListModel::Item &it = m_list->items[current.row()];
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        activate(current);
        return true;
    case Qt::Key_Right:
        if (it.entry.isDirectory && !it.filterResult && !m_model->expandedDirectories().contains(it.entry.path))
            activate(current);
        return true;
    case Qt::Key_Left:
        if (it.entry.isDirectory && !it.filterResult && m_model->expandedDirectories().contains(it.entry.path)) {
            activate(current);
        } else if (!it.filterResult) {
            // To the folder that holds this row.
            for (int r = current.row() - 1; r >= 0; --r) {
                if (m_list->items[r].depth < it.depth) {
                    m_view->setCurrentIndex(m_list->index(r));
                    break;
                }
            }
        }
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

} // namespace kestrow::files

#include "settings/GosswayLogView.h"

#include "link/app/GosswayLog.h"
#include "platform/IconPicture.h"
#include "settings/GosswayLogModel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

namespace kestrow {

namespace {

constexpr int kGap = 8;
constexpr int kMargin = 4;

QFont monoFont(qreal scale)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(QApplication::font().pointSizeF() * scale);
    return f;
}

// Draws one entry: the time (faint), "#handle" when there is one (dimmer),
// then the line wrapped in the remaining width.
class LogRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    struct Geometry {
        int timeWidth = 0;
        int handleWidth = 0;
        int lineLeft = 0;
    };

    static Geometry geometry(const QStyleOptionViewItem &option, const QModelIndex &index)
    {
        Geometry g;
        const QFontMetrics small(monoFont(0.85));
        g.timeWidth = small.horizontalAdvance(index.data(GosswayLogModel::timeRole).toString());
        const qint64 handle = index.data(GosswayLogModel::handleRole).toLongLong();
        if (handle != 0)
            g.handleWidth = small.horizontalAdvance(QStringLiteral("#%1").arg(handle));
        g.lineLeft = option.rect.left() + kMargin + g.timeWidth + kGap + (g.handleWidth ? g.handleWidth + kGap : 0);
        return g;
    }

    static QRect lineRect(const QStyleOptionViewItem &option, const QModelIndex &index, int width)
    {
        const Geometry g = geometry(option, index);
        const int lineWidth = std::max(40, option.rect.left() + width - kMargin - g.lineLeft);
        const QFontMetrics line(monoFont(0.92));
        const QRect bounds = line.boundingRect(QRect(0, 0, lineWidth, 1 << 20), Qt::TextWrapAnywhere | Qt::TextWordWrap,
                                               index.data(GosswayLogModel::lineRole).toString());
        return QRect(g.lineLeft, option.rect.top() + kMargin, lineWidth, bounds.height());
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const int width = option.widget ? option.widget->width() - 24 : 500;
        QStyleOptionViewItem o = option;
        o.rect = QRect(0, 0, width, 0);
        const QRect r = lineRect(o, index, width);
        return QSize(width, r.height() + 2 * kMargin);
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        o.text.clear();
        const QWidget *w = option.widget;
        (w ? w->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &o, p, w);

        const bool selected = option.state & QStyle::State_Selected;
        const QPalette &pal = option.palette;
        const QColor ink = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
        QColor faint = ink;
        faint.setAlphaF(selected ? 0.8 : 0.45);
        QColor dim = ink;
        dim.setAlphaF(selected ? 0.9 : 0.65);

        const Geometry g = geometry(option, index);
        const int top = option.rect.top() + kMargin;
        p->save();
        p->setFont(monoFont(0.85));
        p->setPen(faint);
        const int smallHeight = QFontMetrics(monoFont(0.85)).height();
        p->drawText(QRect(option.rect.left() + kMargin, top, g.timeWidth, smallHeight), Qt::AlignLeft | Qt::AlignTop,
                    index.data(GosswayLogModel::timeRole).toString());
        const qint64 handle = index.data(GosswayLogModel::handleRole).toLongLong();
        if (handle != 0) {
            p->setPen(dim);
            p->drawText(QRect(option.rect.left() + kMargin + g.timeWidth + kGap, top, g.handleWidth, smallHeight),
                        Qt::AlignLeft | Qt::AlignTop, QStringLiteral("#%1").arg(handle));
        }
        p->setFont(monoFont(0.92));
        p->setPen(ink);
        const QRect r = lineRect(option, index, option.rect.width());
        p->drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextWordWrap,
                    index.data(GosswayLogModel::lineRole).toString());
        p->restore();
    }
};

} // namespace

GosswayLogView::GosswayLogView(GosswayLog &log, QWidget *parent)
    : QWidget(parent), m_log(&log)
{
    setObjectName(QStringLiteral("settings.gossway.log"));
    setAccessibleName(tr("Connection Log"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(8, 0, 8, 4);
    bar->addStretch();
    m_clear = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-delete")), tr("Clear"), this);
    m_clear->setObjectName(QStringLiteral("settings.gossway.log.clear"));
    m_clear->setAccessibleName(tr("Clear"));
    bar->addWidget(m_clear);
    layout->addLayout(bar);

    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack, 1);

    m_model = new GosswayLogModel(log, this);
    buildList();
    buildEmptyPage();

    connect(m_clear, &QPushButton::clicked, this, &GosswayLogView::clear);
    followBottom();
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_model, signal, this, &GosswayLogView::updateState);
    connect(m_model, &QAbstractItemModel::modelReset, this, &GosswayLogView::updateState);
    updateState();
    m_list->scrollToBottom();
}

// The lines, selectable, with Copy and Select All.
void GosswayLogView::buildList()
{
    m_list = new QListView(m_stack);
    m_list->setObjectName(QStringLiteral("settings.gossway.log.list"));
    m_list->setAccessibleName(tr("Connection log lines"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new LogRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setWordWrap(true);
    m_list->setUniformItemSizes(false);
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto *copy = new QAction(tr("Copy"), m_list);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &GosswayLogView::copySelection);
    m_list->addAction(copy);
    auto *selectAll = new QAction(tr("Select All"), m_list);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetShortcut);
    connect(selectAll, &QAction::triggered, m_list, &QListView::selectAll);
    m_list->addAction(selectAll);
    m_stack->addWidget(m_list);
}

// "No Activity Yet", and what will appear here.
void GosswayLogView::buildEmptyPage()
{
    m_empty = new QWidget(m_stack);
    m_empty->setObjectName(QStringLiteral("settings.gossway.log.empty"));
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->addStretch();
    auto *icon = new QLabel(m_empty);
    icon->setPixmap(iconPicture(QIcon::fromTheme(QStringLiteral("view-list-text")), 36, this));
    icon->setAlignment(Qt::AlignHCenter);
    emptyLayout->addWidget(icon);
    auto *title = new QLabel(tr("No Activity Yet"), m_empty);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignHCenter);
    emptyLayout->addWidget(title);
    auto *description = new QLabel(
        tr("Gossway connection events (relay handshakes, direct-path upgrades, errors) appear here. Turn on "
           "“Verbose engine logs” in Settings to see the full output of the link's overlay engine as well."),
        m_empty);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    description->setForegroundRole(QPalette::PlaceholderText);
    emptyLayout->addWidget(description);
    emptyLayout->addStretch();
    m_stack->addWidget(m_empty);
}

// Follow new lines while the user looks at the bottom; a user reading
// further up keeps their place.
void GosswayLogView::followBottom()
{
    auto *bottomFollower = new QObject(this);
    auto atBottom = std::make_shared<bool>(true);
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, bottomFollower, [this, atBottom](int value) {
        *atBottom = value >= m_list->verticalScrollBar()->maximum();
    });
    connect(m_model, &QAbstractItemModel::rowsInserted, bottomFollower, [this, atBottom] {
        if (*atBottom)
            m_list->scrollToBottom();
    });
    connect(m_model, &QAbstractItemModel::modelReset, bottomFollower, [this] { m_list->scrollToBottom(); });
}

bool GosswayLogView::isEmptyStateShown() const { return m_stack->currentWidget() == m_empty; }

void GosswayLogView::clear()
{
    // The log saves itself about a second later.
    m_log->clear();
}

void GosswayLogView::copySelection()
{
    QModelIndexList rows = m_list->selectionModel()->selectedIndexes();
    if (rows.isEmpty()) {
        for (int r = 0; r < m_model->rowCount(); ++r)
            rows.append(m_model->index(r));
    }
    const QString text = m_model->copyText(rows);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void GosswayLogView::updateState()
{
    const bool empty = m_model->rowCount() == 0;
    m_stack->setCurrentWidget(empty ? m_empty : static_cast<QWidget *>(m_list));
    m_clear->setEnabled(!empty);
}

} // namespace kestrow

#include "connect/ConnectionListView.h"

#include "connect/SavedConnectionLabel.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/IconPicture.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrow {

namespace {

constexpr int kIdRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;

QColor badgeColour(OpenBadgeColor colour)
{
    switch (colour) {
    case OpenBadgeColor::Red: return QColor(0xd7, 0x26, 0x2e);
    case OpenBadgeColor::Green: return QColor(0x1f, 0x9d, 0x3a);
    case OpenBadgeColor::Gray: return QColor(0x8e, 0x8e, 0x93);
    case OpenBadgeColor::Orange: return QColor(0xd9, 0x7a, 0x00);
    }
    return Qt::gray;
}

// "Open": the connection shows in another window.
class OpenBadge : public QWidget {
public:
    OpenBadge(OpenBadgeColor colour, QWidget *parent)
        : QWidget(parent)
        , m_colour(badgeColour(colour))
    {
        setObjectName(QStringLiteral("connections.openBadge"));
        setToolTip(tr("Open in another window. Click to show it."));
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        setFont(f);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return {8 + 7 + 4 + fm.horizontalAdvance(tr("Open")) + 8, fm.height() + 6};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
        p.setBrush(m_colour);
        p.drawEllipse(QRectF(8, (height() - 7) / 2.0, 7, 7));
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(rect().adjusted(8 + 7 + 4, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, tr("Open"));
    }

private:
    QColor m_colour;
};

QLabel *secondary(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    // A role rather than a colour: the list hands its own palette to the
    // widgets of its rows.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QColor levelColour(int level, const QPalette &palette)
{
    switch (level) {
    case 1: return QColor(0xd9, 0x7a, 0x00);
    case 2: return QColor(0xd7, 0x26, 0x2e);
    case 3: return QColor(0x1f, 0x9d, 0x3a);
    default: return palette.color(QPalette::PlaceholderText);
    }
}

} // namespace

void ConnectionRows::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier
        && onReturn && onReturn()) {
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

ConnectionListView::ConnectionListView(ConnectionListServices services, QWidget *parent)
    : QWidget(parent)
    , m_model(new ConnectionListModel(std::move(services), this))
{
    setObjectName(QStringLiteral("connections.list"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 0, 24, 0);
    auto *column = new QWidget(this);
    column->setMaximumWidth(560);
    // The column takes up to its width; what is left stays on both sides.
    outer->addStretch(1);
    outer->addWidget(column, 100);
    outer->addStretch(1);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(0);

    buildHeader(column, layout);
    buildRows(column, layout);
    wireRows();
    connect(m_model, &ConnectionListModel::changed, this, &ConnectionListView::render);
    connect(m_model, &ConnectionListModel::removalRequested, this, &ConnectionListView::showRemoval);
    connect(m_model, &ConnectionListModel::failureRaised, this, &ConnectionListView::showFailure);
    render();
}

// The app's name and tagline, with "New Connection…" beside them.
void ConnectionListView::buildHeader(QWidget *column, QVBoxLayout *layout)
{
    auto *header = new QWidget(column);
    auto *h = new QHBoxLayout(header);
    h->setContentsMargins(8, 32, 8, 12);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(4);
    auto *title = new QLabel(QStringLiteral("Kestrow"), header);
    title->setObjectName(QStringLiteral("connections.title"));
    QFont tf = title->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 2.0);
    title->setFont(tf);
    titles->addWidget(title);
    titles->addWidget(secondary(tr("SSH terminal for quorl workspaces"), header));
    h->addLayout(titles);
    h->addStretch(1);
    m_new = new QPushButton(QIcon::fromTheme(QStringLiteral("list-add")), tr("New Connection…"), header);
    m_new->setObjectName(QStringLiteral("connections.new"));
    m_new->setDefault(false);
    h->addWidget(m_new, 0, Qt::AlignBottom);
    layout->addWidget(header);
}

// The rows, and the keychain's problem below them.
void ConnectionListView::buildRows(QWidget *column, QVBoxLayout *layout)
{
    m_rows = new ConnectionRows(column);
    m_rows->setObjectName(QStringLiteral("connections.list.rows"));
    m_rows->setAccessibleName(tr("Connections"));
    m_rows->setSelectionMode(QAbstractItemView::SingleSelection);
    m_rows->setContextMenuPolicy(Qt::CustomContextMenu);
    m_rows->setFrameShape(QFrame::NoFrame);
    m_rows->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows->setResizeMode(QListView::Adjust);
    m_rows->setSpacing(1);
    layout->addWidget(m_rows, 1);
    m_problem = new QLabel(column);
    m_problem->setObjectName(QStringLiteral("connections.keychainProblem"));
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    m_problem->setVisible(false);
    layout->addWidget(m_problem);
    QWidget::setTabOrder(m_new, m_rows);
}

// Clicks, Return, the current row and the menu key act through the model.
void ConnectionListView::wireRows()
{
    connect(m_new, &QPushButton::clicked, m_model, &ConnectionListModel::newConnection);
    m_rows->onReturn = [this] {
        // Return acts on the row the keyboard is on. The arrows can rest on
        // the Server Mode row, which is never selected: there Return opens its
        // panel, as a click does, instead of running the row selected before.
        QListWidgetItem *current = m_rows->currentItem();
        if (current && !(current->flags() & Qt::ItemIsSelectable)) {
            if (QWidget *w = m_rows->itemWidget(current); w && w->objectName() == QLatin1String("connections.serverMode"))
                m_model->openServerModePanel(this);
            return true;
        }
        return m_model->handleReturnKey();
    };
    connect(m_rows, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (item->flags() & Qt::ItemIsSelectable)
            m_model->selectAndRun(item->data(kIdRole).toUuid());
        else if (QWidget *w = m_rows->itemWidget(item); w && w->objectName() == QLatin1String("connections.serverMode"))
            m_model->openServerModePanel(this);
    });
    connect(m_rows, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (m_rendering)
            return;
        if (!item || !(item->flags() & Qt::ItemIsSelectable))
            return;
        // The rows already show this selection. Rebuilding them here would
        // delete the row under a pressed mouse button, and the release that
        // follows would no longer count as a click on it.
        const QScopedValueRollback keep(m_followingView, true);
        m_model->setSelection(item->data(kIdRole).toUuid());
    });
    connect(m_rows, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        QListWidgetItem *item = m_rows->itemAt(pos);
        // From the keyboard (menu key) the menu is for the current row.
        if (!item || !m_rows->viewport()->rect().contains(pos))
            item = m_rows->currentItem();
        if (!item || !(item->flags() & Qt::ItemIsSelectable))
            return;
        const QRect r = m_rows->visualItemRect(item);
        const QPoint at = m_rows->itemAt(pos) ? pos : r.center();
        openMenu(item->data(kIdRole).toUuid(), m_rows->viewport()->mapToGlobal(at));
    });
}

QListWidgetItem *ConnectionListView::itemFor(const QUuid &id) const
{
    for (int i = 0; i < m_rows->count(); ++i) {
        QListWidgetItem *item = m_rows->item(i);
        if ((item->flags() & Qt::ItemIsSelectable) && item->data(kIdRole).toUuid() == id)
            return item;
    }
    return nullptr;
}

void ConnectionListView::render()
{
    if (m_followingView)
        return;
    m_rendering = true;
    const bool hadFocus = m_rows->hasFocus();
    const int scroll = m_rows->verticalScrollBar() ? m_rows->verticalScrollBar()->value() : 0;
    m_rows->clear();
    QListWidgetItem *current = nullptr;
    const auto selection = m_model->selection();
    for (const ConnectionListModel::Row &row : m_model->rows()) {
        auto *item = new QListWidgetItem(m_rows);
        item->setData(kKindRole, int(row.kind));
        QWidget *widget = nullptr;
        using Kind = ConnectionListModel::Row::Kind;
        switch (row.kind) {
        case Kind::Header: widget = headerRow(row, item); break;
        case Kind::EmptySaved: widget = emptySavedRow(row, item); break;
        case Kind::ServerMode: widget = serverModeRow(row, item); break;
        case Kind::ThisMac:
        case Kind::Saved:
        case Kind::MyMac:
            widget = connectionRow(row, item);
            if (selection && *selection == row.id)
                current = item;
            break;
        }
        // Only the height: a row as wide as its full text would widen every
        // row past the list (QListView lays all rows out as wide as the
        // widest), pushing the Server Mode switch out of sight. Rows take the
        // list's width and long names are elided instead.
        item->setSizeHint(QSize(1, widget->sizeHint().height() + 4));
        m_rows->setItemWidget(item, widget);
    }
    if (current) {
        m_rows->setCurrentItem(current);
    }
    if (m_rows->verticalScrollBar())
        m_rows->verticalScrollBar()->setValue(scroll);
    if (hadFocus)
        m_rows->setFocus();
    renderProblem();
    m_rendering = false;
}

QWidget *ConnectionListView::headerRow(const ConnectionListModel::Row &row, QListWidgetItem *item)
{
    item->setFlags(Qt::NoItemFlags);
    item->setData(Qt::AccessibleTextRole, row.text);
    auto *label = new QLabel(row.text);
    label->setContentsMargins(8, 12, 8, 2);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QWidget *ConnectionListView::emptySavedRow(const ConnectionListModel::Row &row, QListWidgetItem *item)
{
    item->setFlags(Qt::NoItemFlags);
    item->setData(Qt::AccessibleTextRole, row.text);
    auto *label = secondary(row.text, nullptr);
    label->setObjectName(QStringLiteral("connections.saved.empty"));
    label->setContentsMargins(8, 6, 8, 6);
    return label;
}

// The Server Mode row: its antenna, caption in the level's colour and switch.
QWidget *ConnectionListView::serverModeRow(const ConnectionListModel::Row &row, QListWidgetItem *item)
{
    item->setFlags(Qt::ItemIsEnabled);
    auto *box = new QWidget;
    box->setObjectName(row.identifier);
    auto *h = new QHBoxLayout(box);
    h->setContentsMargins(8, 2, 8, 2);
    auto *icon = new QLabel(box);
    QIcon antenna = QIcon::fromTheme(QStringLiteral("network-wireless"),
                                     box->style()->standardIcon(QStyle::SP_DriveNetIcon));
    icon->setPixmap(iconPicture(antenna, 20, box));
    h->addWidget(icon);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(new QLabel(tr("Server Mode"), box));
    auto *captionLabel = new QLabel(m_model->serverModeCaption(), box);
    captionLabel->setObjectName(QStringLiteral("connections.serverMode.caption"));
    captionLabel->setTextFormat(Qt::PlainText);
    captionLabel->setWordWrap(true);
    if (const int level = m_model->serverModeLevel(); level >= 1 && level <= 3) {
        QPalette p = captionLabel->palette();
        p.setColor(QPalette::WindowText, levelColour(level, p));
        captionLabel->setPalette(p);
    } else {
        captionLabel->setForegroundRole(QPalette::PlaceholderText);
    }
    QFont cf = captionLabel->font();
    cf.setPointSizeF(cf.pointSizeF() * 0.9);
    captionLabel->setFont(cf);
    texts->addWidget(captionLabel);
    h->addLayout(texts, 1);
    auto *toggle = new QCheckBox(box);
    toggle->setObjectName(QStringLiteral("connections.serverMode.toggle"));
    toggle->setAccessibleName(tr("Server Mode"));
    toggle->setChecked(m_model->serverModeOn());
    toggle->setEnabled(m_model->serverModeToggleEnabled());
    connect(toggle, &QCheckBox::toggled, m_model, &ConnectionListModel::setServerMode);
    h->addWidget(toggle);
    item->setData(Qt::AccessibleTextRole, tr("Server Mode"));
    item->setData(Qt::AccessibleDescriptionRole, m_model->serverModeCaption());
    return box;
}

// This computer, a saved connection or one of the user's computers: a
// selectable row with its name, caption and open-sessions badge.
QWidget *ConnectionListView::connectionRow(const ConnectionListModel::Row &row, QListWidgetItem *item)
{
    using Kind = ConnectionListModel::Row::Kind;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setData(kIdRole, row.id);
    auto *box = new QWidget;
    box->setObjectName(row.identifier);
    auto *h = new QHBoxLayout(box);
    h->setContentsMargins(4, 2, 8, 2);
    if (row.kind == Kind::MyMac) {
        auto *labels = new QVBoxLayout();
        labels->setSpacing(1);
        const QString name = row.saved ? row.saved->name
            : row.myMac->record       ? row.myMac->record->name
                                      : tr("Computer");
        auto *nameLabel = new MiddleElidedLabel(name, box);
        labels->addWidget(nameLabel);
        auto *status = secondary(row.status.caption(), box);
        labels->addWidget(status);
        h->addLayout(labels, 1);
        item->setData(Qt::AccessibleTextRole, name);
        item->setData(Qt::AccessibleDescriptionRole, row.status.caption());
    } else {
        auto *label = new SavedConnectionLabel(*row.saved, row.hasCredentials, box);
        h->addWidget(label, 1);
        item->setData(Qt::AccessibleTextRole, label->content().name);
        item->setData(Qt::AccessibleDescriptionRole, label->content().spokenCaption());
    }
    if (row.badge)
        h->addWidget(new OpenBadge(*row.badge, box));
    return box;
}

// The keychain's problem, or why saved passwords can't be checked, below the rows.
void ConnectionListView::renderProblem()
{
    if (const auto &problem = m_model->keychainProblem()) {
        m_problem->setText(*problem);
        m_problem->setVisible(true);
    } else if (const QString p = m_model->credentials().problem(); !p.isEmpty()) {
        m_problem->setText(tr("Saved passwords can't be checked: %1").arg(p));
        m_problem->setVisible(true);
    } else {
        m_problem->setVisible(false);
    }
}

void ConnectionListView::openMenu(const QUuid &rowId, const QPoint &globalPos)
{
    const auto items = m_model->menuFor(rowId);
    if (items.isEmpty())
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("connections.menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    using Action = ConnectionListModel::MenuItem::Action;
    for (const auto &entry : items) {
        if (entry.action == Action::Separator) {
            menu->addSeparator();
            continue;
        }
        QAction *a = menu->addAction(entry.title);
        a->setEnabled(entry.enabled);
        a->setCheckable(entry.checkable);
        a->setChecked(entry.checked);
        const auto action = entry.action;
        connect(a, &QAction::triggered, this, [this, rowId, action] {
            // After the menu has closed: an action may rebuild the rows.
            QTimer::singleShot(0, m_model, [model = m_model, rowId, action] { model->runMenu(rowId, action); });
        });
    }
    menu->popup(globalPos);
}

void ConnectionListView::showRemoval()
{
    if (!m_model->removing() || m_dialog)
        return;
    m_dialog = new QMessageBox(QMessageBox::Warning, m_model->removalTitle(),
                               m_model->removalTitle() + u'\n'
                                   + tr("If the computer still has Server Mode on, it comes back."),
                               QMessageBox::NoButton, this);
    m_dialog->setTextFormat(Qt::PlainText);
    QPushButton *remove = m_dialog->addButton(tr("Remove"), QMessageBox::DestructiveRole);
    m_dialog->addButton(QMessageBox::Cancel);
    m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_dialog, &QMessageBox::finished, this, [this, remove, box = m_dialog.data()] {
        if (box->clickedButton() == remove)
            m_model->confirmRemoval();
        else
            m_model->cancelRemoval();
    });
    m_dialog->open();
}

void ConnectionListView::showFailure()
{
    if (!m_model->failure() || m_dialog)
        return;
    m_dialog = new QMessageBox(QMessageBox::Warning, tr("Can't Connect"), *m_model->failure(), QMessageBox::NoButton,
                               this);
    m_dialog->setTextFormat(Qt::PlainText);
    m_dialog->addButton(tr("OK"), QMessageBox::RejectRole);
    m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_dialog, &QMessageBox::finished, m_model, &ConnectionListModel::dismissFailure);
    m_dialog->open();
}

} // namespace kestrow

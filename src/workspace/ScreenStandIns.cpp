#include "workspace/ScreenStandIns.h"

#include "quorl/session/QuorlSession.h"
#include "workspace/ScreenText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::workspace {

namespace {

void markStandIn(QWidget *w, const QString &objectName)
{
    w->setObjectName(objectName);
    w->setProperty("standIn", true);
}

// The muted line that says what will be here.
QLabel *comingNote(QWidget *parent, const QString &text)
{
    QLabel *l = plainLabel(parent, text, TextStyle::footnote, Ink::secondary);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// A full-size stand-in: a title and what will be there, centred.
void centredPlaceholder(QWidget *w, const QString &title, const QString &note)
{
    auto *stack = new QVBoxLayout(w);
    stack->setSpacing(10);
    stack->addStretch(1);
    QLabel *t = plainLabel(w, title, TextStyle::headline);
    t->setAlignment(Qt::AlignCenter);
    stack->addWidget(t);
    stack->addWidget(comingNote(w, note));
}

void clearLayout(QLayout *layout)
{
    // Later, not now: a button may be clearing the row from its own click.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

bool isSelectedWorkspace(const QuorlSession &s, const QString &id)
{
    return s.selectedWorkspaceId() && *s.selectedWorkspaceId() == id;
}

} // namespace

// --- sidebar -----------------------------------------------------------------------

SidebarStandIn::SidebarStandIn(QuorlSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    markStandIn(this, QStringLiteral("quorl.sidebar"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(8, 10, 8, 4);
    stack->setSpacing(6);
    stack->addWidget(plainLabel(this, tr("Spaces"), TextStyle::headline));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("quorl.sidebar.spaces"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    stack->addWidget(m_list, 1);
    stack->addWidget(comingNote(this, tr("Agents and the space tools come here.")));
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString id = item->data(Qt::UserRole).toString();
        if (m_session && !isSelectedWorkspace(*m_session, id))
            (void)m_session->selectWorkspace(id);
    });
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field f) {
            if (f == QuorlSession::Field::workspaces || f == QuorlSession::Field::selectedWorkspaceId)
                refresh();
        });
    refresh();
}

void SidebarStandIn::refresh()
{
    m_list->clear();
    if (!m_session)
        return;
    for (const QuorlWorkspace &w : m_session->workspaces()) {
        auto *item = new QListWidgetItem(w.displayName(), m_list);
        item->setData(Qt::UserRole, w.workspaceId);
        item->setData(Qt::AccessibleDescriptionRole, QStringLiteral("quorl.sidebar.space.") + w.workspaceId);
        if (isSelectedWorkspace(*m_session, w.workspaceId))
            m_list->setCurrentItem(item);
    }
}

SidebarRailStandIn::SidebarRailStandIn(QuorlSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    markStandIn(this, QStringLiteral("quorl.rail"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 10, 0, 4);
    stack->setSpacing(6);
    m_buttons = new QVBoxLayout;
    m_buttons->setSpacing(6);
    stack->addLayout(m_buttons);
    stack->addStretch(1);
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field f) {
            if (f == QuorlSession::Field::workspaces || f == QuorlSession::Field::selectedWorkspaceId)
                refresh();
        });
    refresh();
}

void SidebarRailStandIn::refresh()
{
    clearLayout(m_buttons);
    if (!m_session)
        return;
    int n = 0;
    for (const QuorlWorkspace &w : m_session->workspaces()) {
        ++n;
        auto *b = new QToolButton(this);
        b->setObjectName(QStringLiteral("quorl.rail.space.") + w.workspaceId);
        b->setText(QString::number(w.number.value_or(n)));
        b->setToolTip(w.displayName());
        b->setAccessibleName(w.displayName());
        b->setCheckable(true);
        b->setChecked(isSelectedWorkspace(*m_session, w.workspaceId));
        b->setAutoRaise(true);
        b->setFixedSize(40, 32);
        const QString id = w.workspaceId;
        connect(b, &QToolButton::clicked, this, [this, id] {
            if (m_session && !isSelectedWorkspace(*m_session, id))
                (void)m_session->selectWorkspace(id);
            refresh();
        });
        m_buttons->addWidget(b, 0, Qt::AlignHCenter);
    }
}

// --- tab bar -----------------------------------------------------------------------

TabBarStandIn::TabBarStandIn(QuorlSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    markStandIn(this, QStringLiteral("quorl.tabBar"));
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(8, 4, 8, 4);
    m_row->setSpacing(4);
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field f) {
            if (f == QuorlSession::Field::tabs || f == QuorlSession::Field::selectedTabId)
                refresh();
        });
    refresh();
}

void TabBarStandIn::refresh()
{
    clearLayout(m_row);
    if (m_session) {
        for (const QuorlTab &t : m_session->tabs()) {
            auto *b = new QToolButton(this);
            b->setObjectName(QStringLiteral("quorl.tab.") + t.tabId);
            b->setText(t.displayName());
            b->setCheckable(true);
            b->setChecked(m_session->selectedTabId() && *m_session->selectedTabId() == t.tabId);
            b->setAutoRaise(true);
            b->setMinimumWidth(60);
            const QString id = t.tabId;
            connect(b, &QToolButton::clicked, this, [this, id] {
                if (m_session && !(m_session->selectedTabId() && *m_session->selectedTabId() == id))
                    (void)m_session->selectTab(id);
                refresh();
            });
            m_row->addWidget(b);
        }
    }
    m_row->addStretch(1);
}

// --- other screens -------------------------------------------------------------------

FileViewerStandIn::FileViewerStandIn(QuorlSession *, std::shared_ptr<WorkspaceFileViewer> model, QWidget *parent)
    : QWidget(parent), m_model(std::move(model))
{
    markStandIn(this, QStringLiteral("quorl.files"));
    centredPlaceholder(this, tr("Files"), tr("The file viewer of this space comes here."));
}

WebPreviewStandIn::WebPreviewStandIn(QuorlSession *, std::shared_ptr<WorkspaceWebPreview> model, QString workspaceId,
                                     QWidget *parent)
    : QWidget(parent), m_model(std::move(model)), m_workspaceId(std::move(workspaceId))
{
    markStandIn(this, QStringLiteral("quorl.web"));
    centredPlaceholder(this, tr("Web Preview"), tr("The web preview of this space comes here."));
}

RemoteDesktopStandIn::RemoteDesktopStandIn(RemoteDesktopModel *model, std::function<void()> close,
                                           QWidget *trailing, QWidget *parent)
    : QWidget(parent), m_model(model)
{
    markStandIn(this, QStringLiteral("quorl.desktop"));
    centredPlaceholder(this, tr("Remote Desktop"), tr("The host's screen comes here."));
    auto *stack = static_cast<QVBoxLayout *>(layout());
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("quorl.desktop.close"));
    connect(closeButton, &QPushButton::clicked, this, [close = std::move(close)] {
        if (close)
            close();
    });
    row->addWidget(closeButton);
    if (trailing) {
        trailing->setParent(this);
        row->addWidget(trailing);
    }
    row->addStretch(1);
    stack->addLayout(row);
    stack->addStretch(1);
}

ScreenButtonsStandIn::ScreenButtonsStandIn(QuorlSession *, QWidget *parent) : QWidget(parent)
{
    markStandIn(this, QStringLiteral("quorl.screenButtons"));
    auto *row = new QHBoxLayout(this);
    // Padding 10 on the leading edge.
    row->setContentsMargins(10, 0, 0, 0);
    row->addWidget(comingNote(this, tr("Files · Web · Screen")));
}

OverviewStandIn::OverviewStandIn(QuorlSession *session, std::function<void()> close,
                                 std::function<void(const QString &)> pick, QWidget *parent)
    : QWidget(parent)
{
    markStandIn(this, QStringLiteral("quorl.overview"));
    setAttribute(Qt::WA_NoSystemBackground);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(12);
    outer->addWidget(plainLabel(this, tr("All Workspaces"), TextStyle::title3));
    auto *list = new QListWidget(this);
    list->setObjectName(QStringLiteral("quorl.overview.spaces"));
    if (session)
        for (const QuorlWorkspace &w : session->workspaces()) {
            auto *item = new QListWidgetItem(w.displayName(), list);
            item->setData(Qt::UserRole, w.workspaceId);
        }
    outer->addWidget(list, 1);
    outer->addWidget(comingNote(this, tr("Thumbnails of every space come here.")));
    auto *closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("quorl.overview.close"));
    outer->addWidget(closeButton, 0, Qt::AlignRight);
    connect(closeButton, &QPushButton::clicked, this, [close] {
        if (close)
            close();
    });
    connect(list, &QListWidget::itemClicked, this, [pick](QListWidgetItem *item) {
        if (pick)
            pick(item->data(Qt::UserRole).toString());
    });
}

void OverviewStandIn::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QColor c = palette().color(QPalette::Window);
    c.setAlphaF(0.96);
    p.fillRect(rect(), c);
}

} // namespace kestrow::workspace

#include "workspace/WorktreePicker.h"

#include "quorl/session/QuorlSession.h"
#include "workspace/NavigationRules.h"
#include "workspace/PromptPresence.h"
#include "workspace/ScreenText.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kestrow::workspace {

namespace {

// An empty-state page: symbol, title and an optional description.
QWidget *emptyState(const QString &symbol, const QString &title, QLabel **description, const QString &objectName)
{
    auto *page = new QWidget;
    page->setObjectName(objectName);
    auto *stack = new QVBoxLayout(page);
    stack->addStretch(1);
    stack->addWidget(symbolLabel(page, symbol, 28), 0, Qt::AlignHCenter);
    QLabel *t = plainLabel(page, title, TextStyle::headline);
    t->setAlignment(Qt::AlignCenter);
    t->setObjectName(objectName + QStringLiteral(".title"));
    stack->addWidget(t);
    if (description) {
        *description = plainLabel(page, QString(), TextStyle::body, Ink::secondary);
        (*description)->setAlignment(Qt::AlignCenter);
        (*description)->setObjectName(objectName + QStringLiteral(".description"));
        stack->addWidget(*description);
    }
    stack->addStretch(1);
    return page;
}


} // namespace

WorktreePicker::WorktreePicker(QuorlSession *session, QuorlWorkspace primary, QWidget *parent)
    : QDialog(parent), m_session(session), m_primary(std::move(primary))
{
    setObjectName(QStringLiteral("quorl.worktreePicker"));
    setWindowTitle(tr("Open Worktree"));
    setMinimumSize(420, 320);

    auto *stack = new QVBoxLayout(this);
    auto *top = new QHBoxLayout;
    auto *cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("quorl.worktreePicker.cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    top->addWidget(cancel);
    top->addStretch(1);
    QLabel *title = plainLabel(this, tr("Open Worktree"), TextStyle::headline);
    top->addWidget(title);
    top->addStretch(1);
    top->addSpacing(cancel->sizeHint().width());
    stack->addLayout(top);

    m_content = new QStackedWidget(this);
    stack->addWidget(m_content, 1);

    m_progress = new QWidget;
    auto *pl = new QVBoxLayout(m_progress);
    auto *bar = new QProgressBar(m_progress);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(160);
    pl->addWidget(bar, 0, Qt::AlignCenter);
    m_progress->setObjectName(QStringLiteral("quorl.worktreePicker.loading"));

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_rowsPage = new QWidget;
    m_rowsPage->setObjectName(QStringLiteral("quorl.worktreePicker.list"));
    m_rows = new QVBoxLayout(m_rowsPage);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(2);
    m_rows->addStretch(1);
    scroll->setWidget(m_rowsPage);

    m_emptyPage = emptyState(QStringLiteral("arrow.triangle.branch"), tr("No Git worktrees found for this repo."), nullptr,
                             QStringLiteral("quorl.worktreePicker.empty"));
    m_errorPage = emptyState(QStringLiteral("exclamationmark.triangle"), tr("Couldn't list worktrees"), &m_errorText,
                             QStringLiteral("quorl.worktreePicker.error"));
    for (QWidget *page : {m_progress, static_cast<QWidget *>(scroll), m_emptyPage, m_errorPage})
        m_content->addWidget(page);
    refresh();
}

WorktreePicker::State WorktreePicker::state() const
{
    if (m_list)
        return m_list->linkedWorktrees().isEmpty() ? State::empty : State::listed;
    if (m_loadError)
        return State::failed;
    return State::loading;
}

void WorktreePicker::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loadStarted) {
        m_loadStarted = true;
        load();
    }
}

void WorktreePicker::load()
{
    if (!m_session)
        return;
    [](QPointer<WorktreePicker> self, QuorlClient client, QString workspaceId) -> QCoro::Task<void> {
        const auto listed = co_await client.listWorktrees(std::move(workspaceId));
        if (!self)
            co_return;
        if (listed)
            self->m_list = *listed;
        else
            self->m_loadError = listed.error().description();
        self->refresh();
    }(this, m_session->client(), m_primary.workspaceId);
}

void WorktreePicker::pick(const QuorlWorktree &worktree)
{
    if (m_opening || !m_session)
        return;
    m_opening = worktree.path;
    refresh();
    [](QPointer<WorktreePicker> self, QPointer<QuorlSession> session, QString primaryId,
       QuorlWorktree worktree) -> QCoro::Task<void> {
        if (worktree.openWorkspaceId && !worktree.openWorkspaceId->isEmpty()) {
            // Already open as a space: switch to it; quorl opens nothing.
            if (session)
                co_await session->selectWorkspace(*worktree.openWorkspaceId);
            if (self) {
                self->accept();
                self->m_opening.reset();
            }
            co_return;
        }
        if (!session)
            co_return;
        const auto opened = co_await session->openWorktree(std::move(primaryId), worktree.path);
        if (!self)
            co_return;
        if (opened) {
            self->accept();
            self->m_opening.reset();
            co_return;
        }
        self->m_loadError = opened.error().description();
        self->m_list.reset();
        self->m_opening.reset();
        self->refresh();
    }(this, m_session, m_primary.workspaceId, worktree);
}

void WorktreePicker::refresh()
{
    while (m_rows->count() > 1) {
        QLayoutItem *item = m_rows->takeAt(0);
        // Later: the clicked row may be the one going.
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    switch (state()) {
    case State::loading:
        m_content->setCurrentWidget(m_progress);
        return;
    case State::failed:
        m_errorText->setText(m_loadError.value_or(QString()));
        m_content->setCurrentWidget(m_errorPage);
        return;
    case State::empty:
        m_content->setCurrentWidget(m_emptyPage);
        return;
    case State::listed:
        break;
    }
    int at = 0;
    for (const QuorlWorktree &worktree : m_list->linkedWorktrees()) {
        auto *row = new QPushButton(m_rowsPage);
        row->setObjectName(QStringLiteral("quorl.worktree.") + worktree.displayName());
        row->setAccessibleName(worktree.displayName());
        row->setFlat(true);
        row->setAutoDefault(false);
        row->setMinimumHeight(44);
        row->setEnabled(!m_opening);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        QLabel *icon = symbolLabel(row, QStringLiteral("arrow.triangle.branch"), 14);
        applyInk(icon, Ink::secondary);
        line->addWidget(icon);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel *name = plainLabel(row, worktree.displayName(), TextStyle::body);
        name->setWordWrap(false);
        texts->addWidget(name);
        // Shortened at its head so the path's end stays visible.
        auto *path = new ElidedLabel(worktree.path, Qt::ElideLeft, row);
        path->setMinimumWidth(40);
        path->setToolTip(plainToolTip(worktree.path));
        path->setFont(name->font());
        QFont small = path->font();
        small.setPointSizeF(small.pointSizeF() * 0.8);
        path->setFont(small);
        applyInk(path, Ink::secondary);
        texts->addWidget(path);
        line->addLayout(texts, 1);
        if (m_opening == worktree.path) {
            auto *busy = new QProgressBar(row);
            busy->setObjectName(QStringLiteral("quorl.worktree.opening"));
            busy->setRange(0, 0);
            busy->setTextVisible(false);
            busy->setFixedSize(40, 8);
            line->addWidget(busy);
        } else if (worktree.openWorkspaceId && !worktree.openWorkspaceId->isEmpty()) {
            QLabel *open = plainLabel(row, tr("Open"), TextStyle::caption, Ink::secondary);
            open->setObjectName(QStringLiteral("quorl.worktree.openMarker"));
            line->addWidget(open);
        }
        for (QLabel *l : row->findChildren<QLabel *>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(row, &QPushButton::clicked, this, [this, worktree] { pick(worktree); });
        m_rows->insertWidget(at++, row);
    }
    m_content->setCurrentIndex(1);
}

} // namespace kestrow::workspace

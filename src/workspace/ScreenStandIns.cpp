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

} // namespace

// --- other screens -------------------------------------------------------------------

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

} // namespace kestrow::workspace

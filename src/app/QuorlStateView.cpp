#include "app/QuorlStateView.h"

#include "quorl/QuorlClient.h"
#include "quorl/QuorlDecode.h"
#include "quorl/QuorlRecords.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/SSHSession.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace kestrow {

QuorlStateView::QuorlStateView(SSHSession *session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
{
    setObjectName(QStringLiteral("session.quorl"));
    auto *layout = new QVBoxLayout(this);
    m_heading = new QLabel(this);
    m_heading->setObjectName(QStringLiteral("session.quorl.heading"));
    m_heading->setTextFormat(Qt::PlainText);
    layout->addWidget(m_heading);
    m_workspaces = new QListWidget(this);
    m_workspaces->setObjectName(QStringLiteral("session.quorl.workspaces"));
    layout->addWidget(m_workspaces, 1);
    load();
}

void QuorlStateView::load()
{
    if (!m_session || !m_session->link() || !m_session->quorlDetection())
        return;
    const QuorlDetection detection = *m_session->quorlDetection();
    m_heading->setText(tr("quorl %1 — starting…").arg(detection.version.value_or(tr("(unknown version)"))));
    QuorlClient client(std::make_shared<HostQuorlLink>(*m_session->link()), std::nullopt, m_session->quorlBinDir(),
                       m_session->quorlBinDirFirst());
    (void)attach(QPointer<QuorlStateView>(this), std::move(client), detection.version.value_or(tr("(unknown version)")));
}

QCoro::Task<void> QuorlStateView::attach(QPointer<QuorlStateView> self, QuorlClient client, QString version)
{
    const auto outcome = co_await client.loadWorkspaces(std::chrono::seconds(10));
    if (!self)
        co_return;
    if (outcome.kind != QuorlClient::AttachOutcome::Kind::ready) {
        self->m_heading->setText(outcome.kind == QuorlClient::AttachOutcome::Kind::protocolMismatch
                                     ? tr("quorl %1 speaks another protocol.").arg(version)
                                     : tr("quorl %1 is not running.").arg(version));
        emit self->loaded();
        co_return;
    }
    QStringList words;
    words << QStringLiteral("workspace") << QStringLiteral("list");
    const QuorlClient::Result<QString> listed = co_await client.run(words);
    if (!self)
        co_return;
    if (!listed) {
        self->m_heading->setText(listed.error().description());
        emit self->loaded();
        co_return;
    }
    const auto workspaces = QuorlDecode::result<QList<QuorlWorkspace>>(QStringLiteral("workspaces"), *listed);
    if (!workspaces) {
        self->m_heading->setText(workspaces.error().description());
        emit self->loaded();
        co_return;
    }
    self->m_heading->setText(tr("quorl %1 — workspaces").arg(version));
    for (const QuorlWorkspace &w : *workspaces)
        self->m_workspaces->addItem(w.displayName());
    emit self->loaded();
}

} // namespace kestrow

#include "app/AgentSignPrompt.h"

#include "keys/AgentSignCoordinator.h"
#include "ssh/SSHSession.h"
#include "terminal/Prompts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

AgentSignPrompt::AgentSignPrompt(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("agent.sign.prompt"));
    setModal(false);
    auto *layout = new QVBoxLayout(this);
    // Key names and user names come from the host: never rich text.
    m_title = plainTextLabel(this, QStringLiteral("agent.sign.title"), true);
    layout->addWidget(m_title);
    m_message = plainTextLabel(this, QStringLiteral("agent.sign.message"), false);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_message);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto addButton = [&](const QString &text, const char *name, AgentSignAnswer a) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, a] { answer(a); });
        buttons->addWidget(b);
        return b;
    };
    addButton(tr("Allow"), "agent.sign.allow", AgentSignAnswer::Allow);
    addButton(tr("Always Allow"), "agent.sign.alwaysAllow", AgentSignAnswer::AlwaysAllow);
    // Deny is the cancel button: the safe answer to a stray Return.
    addButton(tr("Deny"), "agent.sign.deny", AgentSignAnswer::Deny)->setDefault(true);
    layout->addLayout(buttons);
}

QString AgentSignPrompt::titleFor(const std::optional<SSHConnectionInfo> &record)
{
    QString name = QStringLiteral("the server");
    if (record) {
        if (record->displayName && !record->displayName->isEmpty())
            name = *record->displayName;
        else
            name = record->username + QLatin1Char('@') + record->host;
    }
    return QStringLiteral("Allow \u201C") + name + QStringLiteral("\u201D to use your SSH key?");
}

QString AgentSignPrompt::messageFor(const AgentSignRequest &request)
{
    QStringList lines{request.keyName, request.fingerprint};
    if (request.username)
        lines << QStringLiteral("To sign in as %1.").arg(*request.username);
    lines << QStringLiteral("Allow lasts until you close this session; Always Allow stops asking for this connection.");
    return lines.join(QLatin1Char('\n'));
}

void AgentSignPrompt::present(SSHSession *session, const std::optional<SSHConnectionInfo> &record,
                              const AgentSignRequest &request)
{
    m_session = session;
    const QString title = titleFor(record);
    setWindowTitle(title);
    m_title->setText(title);
    m_message->setText(messageFor(request));
    if (!isVisible())
        show();
    raise();
}

void AgentSignPrompt::withdraw()
{
    m_session = nullptr;
    if (isVisible())
        QDialog::reject();
}

void AgentSignPrompt::reject()
{
    const bool pending = m_session && m_session->agentSignPrompt();
    QDialog::reject();
    if (pending)
        answer(AgentSignAnswer::Deny);
}

void AgentSignPrompt::answer(AgentSignAnswer a)
{
    QPointer<SSHSession> session = std::exchange(m_session, nullptr);
    // Hidden first: the answer may at once bring the next request's prompt.
    if (isVisible())
        QDialog::reject();
    if (session) {
        if (AgentSignCoordinator *coordinator = session->agentSigning())
            coordinator->resolve(a);
    }
}

} // namespace kestrow

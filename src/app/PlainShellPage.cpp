#include "app/PlainShellPage.h"

#include "ssh/LocalHost.h"
#include "ssh/LocalShell.h"
#include "ssh/SSHSession.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalDelegate.h"
#include "ssh/views/SSHTerminalView.h"
#include "terminal/engine/TerminalView.h"

#include <QVBoxLayout>

namespace kestrow {

PlainShellPage::PlainShellPage(SSHSession *session, QWidget *parent, Start start)
    : QWidget(parent)
    , m_session(session)
    , m_terminal(new SSHTerminalView(session, this))
{
    setObjectName(QStringLiteral("session.shell"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_terminal);
    m_terminal->setWantsKeyboard(true);
    if (start == Start::bySession)
        return;
    if (session->link() && session->link()->isLocal())
        startLocal();
    else
        startRemote();
}

PlainShellPage::~PlainShellPage()
{
    // The session's shell belongs to this page's connection: a page that goes
    // (its tab closed, or a newer page took over) ends the local shell with it.
    if (m_session && m_local && m_session->localShell() == m_local)
        m_session->setLocalShell(nullptr);
}

RendererAwareTerminalView *PlainShellPage::terminalView() const
{
    return m_terminal->terminalView();
}

bool PlainShellPage::isRunning() const
{
    if (m_ended)
        return false;
    if (m_local)
        return m_local->isRunning();
    return m_session && m_session->outboundWriter() != nullptr;
}

void PlainShellPage::startRemote()
{
    if (!m_session || !m_session->sshClient()) {
        // No connection to run a shell on: the next connection gets a new page.
        m_ended = true;
        return;
    }
    QPointer<PlainShellPage> self(this);
    QPointer<SSHSession> session = m_session;
    // The session reports the shell's end through its own state; the page
    // only notes that this shell is over, so a new connection gets a new page.
    [](QPointer<PlainShellPage> self, QPointer<SSHSession> session) -> QCoro::Task<void> {
        co_await session->startShell();
        if (self)
            self->m_ended = true;
    }(self, session);
}

void PlainShellPage::startLocal()
{
    QPointer<PlainShellPage> self(this);
    auto *shell = new LocalShell(
        [self](QByteArray bytes) {
            if (!self)
                return;
            if (TerminalView *view = self->terminalView())
                view->feed(bytes);
        },
        [self](std::optional<int32_t> code) {
            if (self)
                self->localEnded(code);
        });
    m_local = shell;
    m_session->setLocalShell(shell);
    // Typed bytes go straight to the local shell; the session's queue serves SSH.
    m_terminal->coordinator().delegate->onSend = [shell = QPointer<LocalShell>(shell)](const QByteArray &bytes) {
        if (shell)
            shell->write(bytes);
    };
    RendererAwareTerminalView *view = terminalView();
    shell->start(LocalHost::current(), view ? view->cols() : 80, view ? view->rows() : 24);
}

void PlainShellPage::localEnded(std::optional<int32_t> code)
{
    m_ended = true;
    if (code && *code == 0) {
        if (m_session)
            m_session->setShellEnded(true);
        return;
    }
    const QString reason = code ? tr("The shell exited with status %1.").arg(*code) : tr("The shell could not start.");
    if (TerminalView *view = terminalView())
        view->feed(QStringLiteral("\r\n[%1]\r\n").arg(reason).toUtf8());
}

} // namespace kestrow

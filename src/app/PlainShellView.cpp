#include "app/PlainShellView.h"

#include "ssh/SSHSession.h"
#include "ssh/client/SshChannel.h"
#include "ssh/client/SshClient.h"
#include "terminal/engine/LocalPty.h"
#include "terminal/engine/TerminalView.h"

#include <QVBoxLayout>

namespace kestrow {

PlainShellView::PlainShellView(SSHSession *session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_terminal(new TerminalView(this))
{
    setObjectName(QStringLiteral("session.shell"));
    m_terminal->setObjectName(QStringLiteral("session.shell.terminal"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_terminal);
    connect(m_terminal, &TerminalView::dataToSend, this, &PlainShellView::send);
    connect(m_terminal, &TerminalView::sizeChanged, this, [this](int cols, int rows) {
        if (m_channel)
            m_channel->changeWindowSize(cols, rows);
        if (m_pty)
            m_pty->resize(cols, rows);
    });
    if (session->link() && session->link()->isLocal())
        startLocal();
    else
        startRemote();
}

PlainShellView::~PlainShellView()
{
    if (m_channel)
        m_channel->close();
    if (m_pty)
        m_pty->terminate();
}

void PlainShellView::startLocal()
{
    m_pty = new LocalPty(this);
    connect(m_pty, &LocalPty::dataReceived, m_terminal, [this](const QByteArray &bytes) { m_terminal->feed(bytes); });
    connect(m_pty, &LocalPty::finished, this, [this] { ended(QString()); });
    auto started = m_pty->start(LocalPty::loginShellOptions(m_terminal->cols(), m_terminal->rows()));
    if (!started) {
        ended(started.error().message);
        return;
    }
    m_running = true;
    emit shellStarted();
}

void PlainShellView::startRemote()
{
    if (!m_session || !m_session->sshClient())
        return;
    QPointer<PlainShellView> self(this);
    auto client = m_session->sshClient();
    ssh::PtyRequest pty;
    pty.columns = m_terminal->cols();
    pty.rows = m_terminal->rows();
    [](QPointer<PlainShellView> self, std::shared_ptr<ssh::SshClient> client, ssh::PtyRequest pty) -> QCoro::Task<void> {
        auto opened = co_await client->openShell(pty);
        if (!self)
            co_return;
        if (!opened) {
            self->ended(opened.error().message);
            co_return;
        }
        self->m_channel = *opened;
        self->m_running = true;
        // The view may have changed size while the channel opened.
        self->m_channel->changeWindowSize(self->m_terminal->cols(), self->m_terminal->rows());
        emit self->shellStarted();
        self->pump();
        auto channel = self->m_channel;
        for (;;) {
            auto chunk = co_await channel->read();
            if (!self)
                co_return;
            if (!chunk || !*chunk) {
                self->ended(chunk ? QString() : chunk.error().message);
                co_return;
            }
            self->m_terminal->feed((*chunk)->data);
        }
    }(self, client, pty);
}

void PlainShellView::send(const QByteArray &bytes)
{
    if (m_pty) {
        m_pty->write(bytes);
        return;
    }
    m_outbox.append(bytes);
    pump();
}

// One write at a time, so keystrokes reach the host in order.
void PlainShellView::pump()
{
    if (m_writing || !m_channel || m_outbox.isEmpty())
        return;
    m_writing = true;
    QByteArray bytes = std::exchange(m_outbox, {});
    QPointer<PlainShellView> self(this);
    [](QPointer<PlainShellView> self, std::shared_ptr<ssh::SshChannel> channel, QByteArray bytes) -> QCoro::Task<void> {
        (void)co_await channel->write(std::move(bytes));
        if (!self)
            co_return;
        self->m_writing = false;
        self->pump();
    }(self, m_channel, std::move(bytes));
}

void PlainShellView::ended(const QString &reason)
{
    m_running = false;
    m_ended = true;
    // A shell that failed or lost its connection stays on screen with the
    // reason; only a shell that ended by itself ends the session's shell.
    if (!reason.isEmpty()) {
        m_terminal->feed(QStringLiteral("\r\n[%1]\r\n").arg(reason).toUtf8());
        return;
    }
    if (m_session)
        m_session->setShellEnded(true);
}

} // namespace kestrow

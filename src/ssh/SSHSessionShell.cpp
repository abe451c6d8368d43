// The plain shell of a session: the PTY channel, its outbound queue and the
// session's input operations.
#include "ssh/SSHSession.h"

#include "ssh/LocalShell.h"
#include "quorl/OutboundQueue.h"
#include "vt/TerminalView.h"

#include <QLoggingCategory>

namespace kestrow {

Q_LOGGING_CATEGORY(lcShell, "kestrow.ssh.shell", QtInfoMsg)

void SSHSession::setTerminalView(TerminalView *view, std::function<void()> sourceDidChange)
{
    if (m_terminalView)
        QObject::disconnect(m_terminalView.data(), &TerminalView::outputTaken, this, nullptr);
    m_terminalView = view;
    m_terminalSourceChanged = std::move(sourceDidChange);
    // Output is parsed off the main thread; what reads the terminal's text
    // catches up once a frame.
    if (view)
        QObject::connect(view, &TerminalView::outputTaken, this, [this] {
            if (m_terminalSourceChanged)
                m_terminalSourceChanged();
        });
}

TerminalView *SSHSession::terminalView() const
{
    return m_terminalView.data();
}

LocalShell *SSHSession::localShell() const
{
    return m_localShell.data();
}

void SSHSession::setLocalShell(LocalShell *shell)
{
    if (m_localShell == shell)
        return;
    if (m_localShell) {
        m_localShell->stop();
        m_localShell->deleteLater();
    }
    m_localShell = shell;
    if (shell)
        shell->setParent(this);
}

void SSHSession::setOutboundDelay(std::function<QCoro::Task<bool>(std::chrono::milliseconds)> delay)
{
    m_outboundDelay = std::move(delay);
}

QCoro::Task<void> SSHSession::startShell()
{
    const std::shared_ptr<ssh::SshClient> client = m_sshClient;
    if (!client)
        co_return;
    ssh::PtyRequest pty;
    pty.term = "xterm-256color";
    if (const std::optional<QSize> size = wantedShellSize()) {
        pty.columns = size->width();
        pty.rows = size->height();
    }
    // Sizes asked for from now on wait for this shell's channel, not an ended one's.
    m_outboundWriter.reset();
    const bool agentForwarding = m_lastInfo && m_lastInfo->agentForwarding.has_value();
    // A disconnect ends the channel on purpose: no error, no reconnect.
    const qint64 generation = m_connectGeneration;

    QPointer<SSHSession> self(this);
    ssh::SshResult<std::shared_ptr<ssh::SshChannel>> opened = co_await client->openShell(pty, agentForwarding);
    if (!self)
        co_return;

    std::optional<ssh::SshError> failure;
    if (!opened) {
        failure = opened.error();
    } else {
        const std::shared_ptr<ssh::SshChannel> channel = *opened;
        m_outboundWriter = channel;
        // The view may have been laid out (or resized) while the channel
        // opened; the shell gets that size before anything is typed into it.
        if (const std::optional<QSize> size = wantedShellSize();
            size && (size->width() != pty.columns || size->height() != pty.rows))
            channel->changeWindowSize(size->width(), size->height());
        m_pendingShellSize.reset();
        if (agentForwarding)
            checkShellAgentForwarding(client);
        auto queue = std::make_shared<OutboundQueue>();
        m_outQueue = queue;
        std::weak_ptr<ssh::SshChannel> weakChannel = channel;
        OutboundSink sink = [weakChannel](QByteArray bytes) -> QCoro::Task<Result<>> {
            auto target = weakChannel.lock();
            if (!target)
                co_return fail(QStringLiteral("The shell’s channel is closed."));
            ssh::SshResult<void> written = co_await target->write(std::move(bytes));
            if (!written)
                co_return std::unexpected(written.error().toError());
            co_return Result<>{};
        };
        // Input that cannot be written ends the channel: the shell then ends
        // with the write's sentence (and a reconnect when the connection is
        // gone) instead of taking later keys in silently.
        auto writeFailure = std::make_shared<std::optional<ssh::SshError>>();
        std::shared_ptr<OutboundWriter> writer = OutboundWriter::start(
            queue, sink,
            [weakChannel, writeFailure](const Error &error) {
                *writeFailure = ssh::SshError::make(ssh::SshErrorKind::Closed,
                                                    QStringLiteral("Typed input could not be sent. ") + error.message);
                if (auto target = weakChannel.lock())
                    target->close();
            },
            m_outboundDelay);

        // Standard output and standard error alike, chunk by chunk, as they
        // come, parsed on the terminal's own thread; while it is behind, the
        // rest waits in the channel, and the SSH window holds the sender back.
        for (;;) {
            ssh::SshResult<std::optional<ssh::ChannelChunk>> chunk = co_await channel->read();
            if (!self) {
                writer->cancel();
                co_return;
            }
            if (!chunk) {
                failure = writeFailure->value_or(chunk.error());
                break;
            }
            if (!*chunk) {
                if (*writeFailure)
                    failure = **writeFailure;
                break;
            }
            if (m_terminalView && !m_terminalView->takeOutput(std::move((*chunk)->data))) {
                co_await m_terminalView->outputRoom();
                if (!self) {
                    writer->cancel();
                    co_return;
                }
            }
        }
        queue->finish();
        writer->cancel();
        // A shell that exits non-zero ends its channel as a failed command.
        if (!failure) {
            if (const std::optional<int> status = channel->exitStatus(); status && *status != 0)
                failure = ssh::SshError::commandFailed(*status);
        }
    }

    if (!isCurrent(generation))
        co_return;
    if (!failure) {
        if (client->isConnected())
            setShellEnded(true);
        co_return;
    }
    const bool stillActive = client->isConnected();
    qCInfo(lcShell) << "the shell's channel ended:" << failure->description();
    setError(QStringLiteral("PTY session ended: ") + failure->description());
    publish(Field::isConnected, m_isConnected, false);
    if (!stillActive)
        co_await reconnect();
}

void SSHSession::send(const QByteArray &bytes)
{
    if (bytes.isEmpty() || !m_outQueue)
        return;
    m_outQueue->push(OutboundItem::bytes(bytes));
}

void SSHSession::sendWithTrailer(const QByteArray &leading, std::chrono::milliseconds gap, const QByteArray &trailing)
{
    if (leading.isEmpty() || trailing.isEmpty() || !m_outQueue)
        return;
    m_outQueue->push(OutboundItem::sequence(leading, gap, trailing));
}

void SSHSession::resize(int cols, int rows)
{
    if (m_localShell) {
        m_localShell->resize(cols, rows);
        return;
    }
    if (cols < 1 || rows < 1)
        return;
    if (m_outboundWriter)
        m_outboundWriter->changeWindowSize(cols, rows);
    else
        m_pendingShellSize = QSize(cols, rows); // the shell opening next starts at this size
}

std::optional<QSize> SSHSession::wantedShellSize() const
{
    // The view's own size is the latest; without a view, the last size asked for.
    if (m_terminalView)
        return QSize(m_terminalView->cols(), m_terminalView->rows());
    return m_pendingShellSize;
}

} // namespace kestrow

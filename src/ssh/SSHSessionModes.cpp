// The session's plain-terminal mode (This Mac's login shell or the PTY shell)
// and the remote-desktop model it lends its SSH client to.
#include "ssh/SSHSession.h"

#include "ssh/LocalShell.h"
#include "quorl/OutboundQueue.h"
#include "vt/TerminalView.h"

namespace kestrow {

void SSHSession::useShellInstead()
{
    publish(Field::mode, m_mode, Mode::plainTerminal());
    publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>());
    if (m_link && m_link->isLocal()) {
        startLocalShell(*m_link->localHost());
        return;
    }
    // Without an SSH client there is nothing to open; startShell returns.
    (void)startShell();
}

void SSHSession::startLocalShell(const LocalHost &host)
{
    QPointer<SSHSession> self(this);
    auto *shell = new LocalShell(
        [self](QByteArray bytes) {
            // Output after the tab's terminal is gone is dropped.
            if (!self || !self->m_terminalView)
                return;
            self->m_terminalView->takeOutput(std::move(bytes));
        },
        [self](std::optional<int32_t>) {
            if (self)
                self->setShellEnded(true);
        });

    // A new shell replaces the previous one and its queue.
    if (m_outQueue)
        m_outQueue->finish();
    auto queue = std::make_shared<OutboundQueue>();
    m_outQueue = queue;
    // The shell's output goes from the PTY's reader thread to the
    // terminal's own, never through the main thread; the window's work never
    // holds the shell back.
    if (m_terminalView)
        shell->setOutputSink(m_terminalView->outputSink());
    // The local sink writes to the process without failing; it ends by its exit.
    m_localWriter = OutboundWriter::start(queue, LocalShell::outboundSink(shell), {}, m_outboundDelay);
    setLocalShell(shell);

    int cols = 80;
    int rows = 24;
    if (m_terminalView) {
        cols = m_terminalView->cols();
        rows = m_terminalView->rows();
    }
    shell->start(host, cols, rows);
}

RemoteDesktopModel *SSHSession::remoteDesktopModel()
{
    if (m_remoteDesktop)
        return m_remoteDesktop.get();
    if (!m_isConnected || !m_sshClient || !m_lastInfo)
        return nullptr;
    const SSHConnectionInfo &info = *m_lastInfo;
    if (!m_remoteDesktopCredentials)
        m_remoteDesktopCredentials = std::make_shared<RemoteDesktopCredentials>(QStringLiteral("Kestrow.rustdesk.") + info.host);

    RemoteDesktopModel::Setup setup;
    setup.ssh = m_sshClient;
    setup.credentials = m_remoteDesktopCredentials;
    setup.provisioned = info.myMac && info.myMac->screenSharing;
    if (setup.provisioned) {
        const MyMacContext &mac = *info.myMac;
        m_remoteDesktopCredentials->session = mac.rustDeskPassword;
        setup.fixedPort = mac.rustDeskPort;
        if (!mac.serverId.isNull()) {
            const QUuid serverId = mac.serverId;
            const auto lookUp = m_services.macRecord;
            setup.provisionedRefresh = [lookUp, serverId]() -> std::optional<ProvisionedScreen> {
                const std::optional<CloudMacRecord> record = lookUp(serverId);
                if (!record || !record->screenSharing || !record->rustDeskPassword || record->rustDeskPassword->isEmpty())
                    return std::nullopt;
                return ProvisionedScreen{record->rustDeskPort, record->rustDeskPassword};
            };
        }
    }
    setup.hostLabel = info.myMac ? info.myMac->name : info.displayName.value_or(info.host);
    m_remoteDesktop = m_services.makeRemoteDesktop ? m_services.makeRemoteDesktop(std::move(setup))
                                                    : std::make_unique<RemoteDesktopModel>(std::move(setup));
    return m_remoteDesktop.get();
}

} // namespace kestrow

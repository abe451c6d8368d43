#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace kestrow {

class LocalShell;
class RendererAwareTerminalView;
class SSHSession;
class SSHTerminalView;

// Stands where the terminal container will: a connected session's plain
// shell in the terminal view stack. Over SSH the session runs the shell
// (`startShell`); on this computer the page starts the login shell and hands
// it to the session. A shell that exits by itself sets the session's
// `shellEnded`; one that fails leaves its reason on screen.
class PlainShellPage : public QWidget {
    Q_OBJECT
public:
    // Who opens the shell: the page, or the session itself (after the
    // plain-terminal choice, `useShellInstead`), which feeds the page's view.
    enum class Start { byPage, bySession };
    explicit PlainShellPage(SSHSession *session, QWidget *parent = nullptr, Start start = Start::byPage);
    ~PlainShellPage() override;

    SSHTerminalView *terminal() const { return m_terminal; }
    RendererAwareTerminalView *terminalView() const;
    // The shell's channel (or process) is open and has not ended.
    bool isRunning() const;
    // The shell ended or could not start; a new connection needs a new page.
    bool hasEnded() const { return m_ended; }

private:
    void startRemote();
    void startLocal();
    void localEnded(std::optional<int32_t> code);

    QPointer<SSHSession> m_session;
    SSHTerminalView *m_terminal;
    QPointer<LocalShell> m_local;
    bool m_ended = false;
};

} // namespace kestrow

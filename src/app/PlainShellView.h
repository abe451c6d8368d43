#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

namespace kestrow {

class LocalPty;
class SSHSession;
class TerminalView;
namespace ssh {
class SshChannel;
}

// Stands where the terminal surface will: a connected session's plain shell
// (a PTY shell over SSH, or the local login shell on this computer) in a
// terminal view. When the shell ends, the session's `shellEnded` is set.
class PlainShellView : public QWidget {
    Q_OBJECT
public:
    explicit PlainShellView(SSHSession *session, QWidget *parent = nullptr);
    ~PlainShellView() override;

    TerminalView *terminal() const { return m_terminal; }
    bool isRunning() const { return m_running; }
    // The shell ended or could not start; a new connection needs a new view.
    bool hasEnded() const { return m_ended; }

signals:
    void shellStarted();

private:
    void startRemote();
    void startLocal();
    void send(const QByteArray &bytes);
    void pump();
    void ended(const QString &reason);

    QPointer<SSHSession> m_session;
    TerminalView *m_terminal;
    std::shared_ptr<ssh::SshChannel> m_channel;
    LocalPty *m_pty = nullptr;
    QByteArray m_outbox;
    bool m_writing = false;
    bool m_running = false;
    bool m_ended = false;
};

} // namespace kestrow

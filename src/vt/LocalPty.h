#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace kestrow {

// A program running on a new pseudo-terminal of this machine: output comes
// out as dataReceived (or, with an output sink, on a reader thread of its
// own), input goes in through write(), and the end of the process is
// reported once through finished(), after its last output. Main thread only;
// nothing blocks.
class LocalPty : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString program;
        QStringList arguments;
        // The name the program sees as argv[0]; the program path when empty.
        QString argv0;
        // NAME=VALUE entries; the whole environment of the program.
        QStringList environment;
        QString workingDirectory;
        int cols = 80;
        int rows = 24;
    };

    // The user's login shell: the passwd entry's shell, then /bin/bash, then
    // /bin/sh, whichever is an executable file first.
    static QString loginShell();
    // "-" and the last path component: a shell started so runs as a login shell.
    static QString loginArgv0(const QString &shell);
    // `base` with TERM=xterm-256color and COLORTERM=truecolor, as NAME=VALUE.
    static QStringList terminalEnvironment(const QProcessEnvironment &base);
    // The login shell as a login shell, in the home folder, with the
    // terminal environment.
    static Options loginShellOptions(int cols, int rows);

    // Called on the PTY's reader thread with each read; it may wait (a
    // terminal that is behind): meanwhile the program is held back by the
    // PTY's buffer, never by the main thread.
    using OutputSink = std::function<void(QByteArrayView)>;

    explicit LocalPty(QObject *parent = nullptr);
    ~LocalPty() override;

    // Output goes to `sink` on a reader thread instead of dataReceived. Set
    // before start().
    void setOutputSink(OutputSink sink) { m_sink = std::move(sink); }

    // Fails when no PTY can be made or the program can't be executed.
    Result<void> start(const Options &options);
    bool isRunning() const { return m_pid > 0 && !m_exited; }
    pid_t pid() const { return m_pid; }
    int masterFd() const { return m_master; }
    int cols() const { return m_cols; }
    int rows() const { return m_rows; }

    // Queued when the PTY can't take it all at once; dropped once the
    // process has ended.
    void write(QByteArrayView bytes);
    // Sizes are limited to 0…65535; below 1 changes nothing.
    void resize(int cols, int rows);
    // Hangs up the terminal (SIGHUP); a process still there 3 s later is killed.
    void terminate();

Q_SIGNALS:
    void dataReceived(const QByteArray &bytes);
    // The exit status, or 128 plus the signal that ended the process.
    void finished(std::optional<int> exitCode);

private:
    void readAvailable(bool toTheEnd = false);
    void flushWrites();
    void closeMaster();
    void reap();
    void watchExit();
    void startReader();
    void stopReader();
    void emitFinished();
    struct Reader;

    pid_t m_pid = -1;
    int m_master = -1;
    int m_pidFd = -1;
    int m_cols = 80;
    int m_rows = 24;
    bool m_exited = false;
    QByteArray m_writeQueue;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::unique_ptr<QSocketNotifier> m_exitNotifier;
    QTimer *m_reapTimer = nullptr;
    QTimer *m_killTimer = nullptr;
    OutputSink m_sink;
    std::shared_ptr<Reader> m_reader;
    // The exit, held until the reader thread has taken the last output.
    std::optional<std::optional<int>> m_finishAfterReader;
};

} // namespace kestrow

#include "vt/LocalPty.h"

#include "core/UserAccount.h"
#include "vt/TerminalIntake.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>

namespace kestrow {

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return path.startsWith(QLatin1Char('/')) && info.isFile() && info.isExecutable();
}

// Storage for argv/envp built before fork, so the child allocates nothing.
struct CStrings {
    std::vector<QByteArray> storage;
    std::vector<char *> pointers;
    explicit CStrings(const QStringList &list)
    {
        storage.reserve(size_t(list.size()));
        for (const QString &s : list)
            storage.push_back(s.toLocal8Bit());
        for (auto &s : storage)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

struct winsize windowSize(int cols, int rows)
{
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(std::clamp(cols, 0, 65535));
    ws.ws_row = static_cast<unsigned short>(std::clamp(rows, 0, 65535));
    return ws;
}

// How long a main-thread reader keeps reading in one turn: a program that
// writes without pause (`yes`) would otherwise keep the loop from input and
// paints. The rest waits in the terminal for the next turn; no pause follows.
constexpr qint64 kLongestTurnNs = 8'000'000;

} // namespace

// The reader thread's side, shared with the PTY: the thread owns its own
// copy of the master, so the PTY may close its own at any time.
struct LocalPty::Reader {
    int fd = -1;
    int wake = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> drain{false};
    // Main thread only: runs once the thread has ended, while the PTY is there.
    std::function<void()> onEnded;

    void signal()
    {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

void LocalPty::startReader()
{
    auto reader = std::make_shared<Reader>();
    reader->fd = ::fcntl(m_master, F_DUPFD_CLOEXEC, 0);
    reader->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reader->fd < 0 || reader->wake < 0) {
        if (reader->fd >= 0)
            ::close(reader->fd);
        if (reader->wake >= 0)
            ::close(reader->wake);
        // Without the thread's resources the main thread reads.
        m_readNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
        connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { readAvailable(); });
        return;
    }
    m_reader = reader;
    reader->onEnded = [this] {
        m_reader.reset();
        if (m_finishAfterReader)
            emitFinished();
    };
    std::thread([reader, sink = m_sink] {
        // Named for top and profilers.
        pthread_setname_np(pthread_self(), "pty reader");
        std::vector<char> buffer(64 * 1024);
        pollfd fds[2] = {{reader->fd, POLLIN, 0}, {reader->wake, POLLIN, 0}};
        qsizetype sinceTrim = 0;
        while (!reader->stop.load()) {
            // Once the program has ended, what it left in the terminal is
            // taken without waiting for more.
            const bool draining = reader->drain.load();
            if (!draining) {
                const int quietMs = sinceTrim > 0 ? int(TerminalFeed::kQuietBeforeTrim.count()) : -1;
                const int ready = ::poll(fds, 2, quietMs);
                if (ready < 0 && errno != EINTR)
                    break;
                if (ready == 0) {
                    TerminalFeed::trimAfterFlood(sinceTrim);
                    continue;
                }
            }
            if (reader->stop.load())
                break;
            const ssize_t n = ::read(reader->fd, buffer.data(), buffer.size());
            if (n > 0) {
                // The terminal hands over at most a few KiB a read: what more
                // the program has written is taken at once, so a flood goes on
                // in hand-overs of up to the whole buffer, not one per read.
                // An error is met again by the next turn.
                qsizetype have = n;
                while (have < qsizetype(buffer.size()) && !reader->stop.load()) {
                    const ssize_t more = ::read(reader->fd, buffer.data() + have, buffer.size() - size_t(have));
                    if (more <= 0)
                        break;
                    have += more;
                }
                // Its owner may have gone meanwhile.
                if (reader->stop.load())
                    break;
                sink(QByteArrayView(buffer.data(), have));
                sinceTrim += have;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (draining)
                    break;
                uint64_t count = 0;
                (void)!::read(reader->wake, &count, sizeof count);
                continue;
            }
            break; // EIO: every holder of the terminal's other side has gone
        }
        ::close(reader->fd);
        ::close(reader->wake);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [reader] {
            if (auto ended = std::exchange(reader->onEnded, {}))
                ended();
        }, Qt::QueuedConnection);
    }).detach();
}

void LocalPty::stopReader()
{
    if (!m_reader)
        return;
    m_reader->onEnded = {};
    m_reader->stop.store(true);
    m_reader->signal();
    m_reader.reset();
}

QString LocalPty::loginShell()
{
    if (const std::optional<UserAccount> user = currentUserAccount(); user && isExecutableFile(user->shell))
        return user->shell;
    if (isExecutableFile(QStringLiteral("/bin/bash")))
        return QStringLiteral("/bin/bash");
    return QStringLiteral("/bin/sh");
}

QString LocalPty::loginArgv0(const QString &shell)
{
    return QLatin1Char('-') + shell.section(QLatin1Char('/'), -1);
}

QStringList LocalPty::terminalEnvironment(const QProcessEnvironment &base)
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    return env.toStringList();
}

LocalPty::Options LocalPty::loginShellOptions(int cols, int rows)
{
    Options o;
    o.program = loginShell();
    o.argv0 = loginArgv0(o.program);
    o.environment = terminalEnvironment(QProcessEnvironment::systemEnvironment());
    o.workingDirectory = QDir::homePath();
    o.cols = cols;
    o.rows = rows;
    return o;
}

LocalPty::LocalPty(QObject *parent)
    : QObject(parent)
{
}

LocalPty::~LocalPty()
{
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_exitNotifier.reset();
    closeMaster();
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGHUP);
        // Give the process no further say: it is reaped here so no zombie stays.
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    if (m_pidFd >= 0)
        ::close(m_pidFd);
}

Result<void> LocalPty::start(const Options &options)
{
    if (m_pid > 0)
        return fail(QStringLiteral("The terminal process is already running."));
    QStringList argv{options.argv0.isEmpty() ? options.program : options.argv0};
    argv += options.arguments;
    CStrings args(argv);
    CStrings env(options.environment);
    const QByteArray program = options.program.toLocal8Bit();
    const QByteArray directory = options.workingDirectory.toLocal8Bit();
    m_cols = std::clamp(options.cols, 0, 65535);
    m_rows = std::clamp(options.rows, 0, 65535);
    struct winsize ws = windowSize(m_cols, m_rows);

    // A close-on-exec pipe tells whether exec worked: the child writes errno
    // into it only when exec failed.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return fail(QStringLiteral("Could not start the terminal process: %1").arg(QString::fromLocal8Bit(strerror(errno))));

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        const int err = errno;
        ::close(status[0]);
        ::close(status[1]);
        return fail(QStringLiteral("Could not open a pseudo-terminal: %1").arg(QString::fromLocal8Bit(strerror(err))));
    }
    if (pid == 0) {
        ::close(status[0]);
        // Signal dispositions the application changed must not leak into the shell.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!directory.isEmpty() && ::chdir(directory.constData()) != 0)
            (void)::chdir("/");
        ::execve(program.constData(), args.pointers.data(), env.pointers.data());
        const int err = errno;
        (void)!::write(status[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(status[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == sizeof childErr) {
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        return fail(QStringLiteral("Could not run %1: %2").arg(options.program, QString::fromLocal8Bit(strerror(childErr))));
    }

    m_pid = pid;
    m_master = master;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    if (m_sink) {
        startReader();
    } else {
        m_readNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
        connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { readAvailable(); });
    }
    watchExit();
    return {};
}

void LocalPty::watchExit()
{
    // A pidfd becomes readable when the process ends; without one (old
    // kernels) the process is polled.
#ifdef SYS_pidfd_open
    m_pidFd = int(::syscall(SYS_pidfd_open, m_pid, 0));
#endif
    if (m_pidFd >= 0) {
        m_exitNotifier = std::make_unique<QSocketNotifier>(m_pidFd, QSocketNotifier::Read);
        connect(m_exitNotifier.get(), &QSocketNotifier::activated, this, &LocalPty::reap);
        return;
    }
    m_reapTimer = new QTimer(this);
    m_reapTimer->setInterval(100);
    connect(m_reapTimer, &QTimer::timeout, this, &LocalPty::reap);
    m_reapTimer->start();
}

void LocalPty::readAvailable(bool toTheEnd)
{
    char buffer[64 * 1024];
    QElapsedTimer turn;
    turn.start();
    while (toTheEnd || turn.nsecsElapsed() < kLongestTurnNs) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            emit dataReceived(QByteArray(buffer, qsizetype(n)));
            if (m_master < 0)
                return; // a handler ended us
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // EIO: every holder of the terminal's other side has gone.
        m_readNotifier.reset();
        m_writeNotifier.reset();
        return;
    }
    // More is waiting: the notifier fires again after the loop's other work.
}

void LocalPty::write(QByteArrayView bytes)
{
    if (bytes.isEmpty() || !isRunning() || m_master < 0)
        return;
    m_writeQueue.append(bytes);
    flushWrites();
}

void LocalPty::flushWrites()
{
    while (!m_writeQueue.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_writeQueue.constData(), size_t(m_writeQueue.size()));
        if (n > 0) {
            m_writeQueue.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_writeNotifier) {
                m_writeNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Write);
                connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &LocalPty::flushWrites);
            }
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_writeQueue.clear();
        break;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void LocalPty::resize(int cols, int rows)
{
    if (cols < 1 || rows < 1)
        return;
    m_cols = std::min(cols, 65535);
    m_rows = std::min(rows, 65535);
    if (m_master >= 0 && isRunning()) {
        struct winsize ws = windowSize(m_cols, m_rows);
        (void)::ioctl(m_master, TIOCSWINSZ, &ws);
    }
}

void LocalPty::terminate()
{
    if (!isRunning())
        return;
    ::kill(m_pid, SIGHUP);
    closeMaster();
    if (!m_killTimer) {
        m_killTimer = new QTimer(this);
        m_killTimer->setSingleShot(true);
        connect(m_killTimer, &QTimer::timeout, this, [this] {
            if (isRunning())
                ::kill(m_pid, SIGKILL);
        });
    }
    m_killTimer->start(3000);
}

void LocalPty::closeMaster()
{
    stopReader();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_writeQueue.clear();
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
}

void LocalPty::reap()
{
    if (m_exited || m_pid <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return;
    m_exited = true;
    m_exitNotifier.reset();
    if (m_reapTimer)
        m_reapTimer->stop();
    if (m_killTimer)
        m_killTimer->stop();
    std::optional<int> code;
    if (r > 0 && WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (r > 0 && WIFSIGNALED(status))
        code = 128 + WTERMSIG(status);
    m_finishAfterReader = code;
    // Output still buffered in the terminal goes out before the end (the
    // program is gone, so there is a bounded amount of it).
    if (m_reader) {
        m_reader->drain.store(true);
        m_reader->signal();
        return;
    }
    if (m_master >= 0)
        readAvailable(true);
    emitFinished();
}

void LocalPty::emitFinished()
{
    const std::optional<int> code = *std::exchange(m_finishAfterReader, std::nullopt);
    emit finished(code);
}

} // namespace kestrow

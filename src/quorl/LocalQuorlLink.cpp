#include "quorl/LocalQuorlLink.h"

#include "quorl/ProcessEnd.h"

#include <QCoroSignal>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

namespace kestrow {

namespace {

class LocalDuplexRun final : public QuorlDuplexRun
{
public:
    LocalDuplexRun(const QProcessEnvironment &env, const QString &dir, const QStringList &launcher,
                   const QString &commandLine)
    {
        m_process = new QProcess(this);
        m_process->setProcessEnvironment(env);
        m_process->setWorkingDirectory(dir);
        connect(m_process, &QProcess::started, this, [this] {
            if (!m_pending.isEmpty())
                m_process->write(std::exchange(m_pending, QByteArray()));
            if (m_closing)
                m_process->closeWriteChannel();
            else
                Q_EMIT started();
        });
        connect(m_process, &QProcess::readyReadStandardOutput, this, [this] {
            const QByteArray chunk = m_process->readAllStandardOutput();
            if (!chunk.isEmpty() && !m_closing)
                Q_EMIT output(chunk);
        });
        connect(m_process, &QProcess::readyReadStandardError, this, [this] {
            const QByteArray data = m_process->readAllStandardError();
            m_stderrHead.append(data.left(std::max<qsizetype>(0, 4096 - m_stderrHead.size())));
        });
        connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            const int exitCode = status == QProcess::CrashExit ? 128 + 15 : code;
            if (m_closing) {
                deleteLater();
                return;
            }
            if (exitCode == 0) {
                end(std::nullopt);
                return;
            }
            const QString err = QString::fromUtf8(m_stderrHead).trimmed();
            end(err.isEmpty() ? QStringLiteral("exited with code %1").arg(exitCode) : err);
        });
        connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart && !m_closing) {
                end(m_process->errorString());
            } else if (e == QProcess::FailedToStart) {
                deleteLater();
            }
        });
        // Started from the event loop so callers can connect first.
        QTimer::singleShot(0, this, [this, launcher, commandLine] {
            if (!m_closing)
                m_process->start(launcher.first(), launcher.mid(1) << commandLine);
        });
    }

    void write(const QByteArray &bytes) override
    {
        if (m_closing)
            return;
        if (m_process->state() == QProcess::Running)
            m_process->write(bytes);
        else
            m_pending.append(bytes); // written once the process has started
    }

    void close() override
    {
        if (m_closing)
            return;
        m_closing = true;
        // The caller lets go of the run; the application holds it until its
        // command has ended, so none is left behind when the application quits.
        if (!parent() && QCoreApplication::instance())
            setParent(QCoreApplication::instance());
        if (m_process->state() == QProcess::NotRunning) {
            deleteLater();
            return;
        }
        if (m_process->state() == QProcess::Running)
            m_process->closeWriteChannel(); // after what is queued; still starting: once started
        // A command that ignores the end of its input is asked to stop.
        QTimer::singleShot(2000, this, [this] {
            if (m_process->state() != QProcess::NotRunning)
                m_process->terminate();
        });
    }

private:
    void end(const std::optional<QString> &error)
    {
        if (m_ended)
            return;
        m_ended = true;
        Q_EMIT ended(error);
    }

    QProcess *m_process = nullptr;
    QByteArray m_pending;
    QByteArray m_stderrHead;
    bool m_closing = false;
    bool m_ended = false;
};

} // namespace

LocalQuorlLink::LocalQuorlLink(QProcessEnvironment environment, QString directory, QStringList launcher, Kind kind)
    : m_environment(std::move(environment)), m_directory(std::move(directory)), m_launcher(std::move(launcher)),
      m_kind(kind)
{
}

QProcessEnvironment LocalQuorlLink::reducedEnvironment(const QProcessEnvironment &from)
{
    static const char *const kept[] = {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "SSH_AUTH_SOCK",
                                       "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                       "XDG_RUNTIME_DIR"};
    QProcessEnvironment env;
    for (const char *name : kept)
        if (from.contains(QLatin1String(name)))
            env.insert(QLatin1String(name), from.value(QLatin1String(name)));
    for (const QString &name : from.keys())
        if (name.startsWith(QLatin1String("LC_")))
            env.insert(name, from.value(name));
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin"));

    QString home, user, shell;
    if (const passwd *pw = getpwuid(getuid())) {
        home = QString::fromLocal8Bit(pw->pw_dir);
        user = QString::fromLocal8Bit(pw->pw_name);
        shell = QString::fromLocal8Bit(pw->pw_shell);
    }
    if (home.isEmpty())
        home = QDir::homePath();
    if (shell.isEmpty())
        shell = QStringLiteral("/bin/bash");
    auto setIfEmpty = [&env](const char *name, const QString &value) {
        if (env.value(QLatin1String(name)).isEmpty() && !value.isEmpty())
            env.insert(QLatin1String(name), value);
    };
    setIfEmpty("HOME", home);
    setIfEmpty("USER", user);
    setIfEmpty("LOGNAME", user);
    setIfEmpty("SHELL", shell);
    return env;
}

std::shared_ptr<LocalQuorlLink> LocalQuorlLink::current()
{
    QProcessEnvironment env = reducedEnvironment(QProcessEnvironment::systemEnvironment());
    const QString home = env.value(QStringLiteral("HOME"));
    return std::make_shared<LocalQuorlLink>(env, home);
}

QCoro::Task<Result<QString>> LocalQuorlLink::run(const QString &commandLine)
{
    Result<QuorlExecResult> result = co_await exec(commandLine, kNoOutputCap);
    if (!result)
        co_return std::unexpected(result.error());
    if (result->exitCode != 0) {
        const QString err = result->stderrText();
        co_return fail(err.isEmpty() ? QStringLiteral("The command exited with code %1.").arg(result->exitCode) : err,
                       result->exitCode);
    }
    co_return result->stdoutText();
}

QCoro::Task<Result<QuorlExecResult>> LocalQuorlLink::exec(const QString &commandLine, qint64 maxBytes)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setWorkingDirectory(m_directory);
    process->setStandardInputFile(QProcess::nullDevice());
    auto *end = new ProcessEnd(process.get());

    QuorlExecResult result;
    bool tooLarge = false;
    QProcess *p = process.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, end, [&, p] {
        result.stdoutBytes.append(p->readAllStandardOutput());
        if (result.stdoutBytes.size() > maxBytes && !tooLarge) {
            tooLarge = true;
            p->terminate();
        }
    });
    QObject::connect(p, &QProcess::readyReadStandardError, end,
                     [&, p] { result.stderrBytes.append(p->readAllStandardError()); });

    p->start(m_launcher.first(), m_launcher.mid(1) << commandLine);
    if (!end->done)
        co_await qCoro(end, &ProcessEnd::ended);
    if (end->failedToStart)
        co_return fail(end->startError);
    result.stdoutBytes.append(p->readAllStandardOutput());
    result.stderrBytes.append(p->readAllStandardError());
    if (tooLarge || result.stdoutBytes.size() > maxBytes)
        co_return fail(QStringLiteral("The command's output is too large."));
    result.exitCode = p->exitStatus() == QProcess::CrashExit ? 128 + 15 : p->exitCode();
    co_return result;
}

QuorlDuplexRun *LocalQuorlLink::duplex(const QString &commandLine)
{
    return new LocalDuplexRun(m_environment, m_directory, m_launcher, commandLine);
}

} // namespace kestrow


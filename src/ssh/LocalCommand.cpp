#include "ssh/LocalCommand.h"

#include "ssh/LocalCommandError.h"
#include "ssh/client/MainThread.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <utility>
#include <vector>

namespace kestrow::LocalCommand {

struct Cancellation::State {
    bool cancelled = false;
    std::vector<std::function<void()>> handlers;
};

Cancellation::Cancellation() : m_state(std::make_shared<State>()) {}

void Cancellation::cancel() const
{
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    // Handlers may add handlers or drop the last copy of the switch.
    const std::shared_ptr<State> keep = m_state;
    for (std::function<void()> &handler : std::exchange(keep->handlers, {}))
        handler();
}

bool Cancellation::isCancelled() const
{
    return m_state->cancelled;
}

void Cancellation::onCancel(std::function<void()> handler) const
{
    if (m_state->cancelled)
        handler();
    else
        m_state->handlers.push_back(std::move(handler));
}

namespace {

Error cancelledError()
{
    return Error(QStringLiteral("The command was cancelled."), Cancelled);
}

QProcess *makeProcess(const QString &command, const LocalHost &host)
{
    auto *p = new QProcess;
    p->setProgram(QStringLiteral("/bin/sh"));
    p->setArguments({QStringLiteral("-c"), command});
    QProcessEnvironment env;
    for (auto it = host.environment.begin(); it != host.environment.end(); ++it)
        env.insert(it.key(), it.value());
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(host.directory);
    return p;
}

int statusOf(const QProcess &p)
{
    // Qt reports the signal's number as the exit code of a crashed child.
    return p.exitCode();
}

// Asks a child to terminate after `grace`, kills it after twice that, and
// deletes the process object once it has ended.
void retire(QProcess *p, std::chrono::milliseconds grace, bool terminateNow)
{
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    if (p->state() == QProcess::NotRunning) {
        p->deleteLater();
        return;
    }
    QPointer<QProcess> guard(p);
    auto terminate = [guard] {
        if (guard && guard->state() != QProcess::NotRunning)
            guard->terminate();
    };
    if (terminateNow)
        terminate();
    else
        QTimer::singleShot(grace, p, terminate);
    // A child that ignores SIGTERM is killed.
    QTimer::singleShot(terminateNow ? grace : grace * 2, p, [guard] {
        if (guard && guard->state() != QProcess::NotRunning)
            guard->kill();
    });
}

struct DuplexFlags {
    QByteArray stderrHead;
    bool closing = false;
    bool stdinClosed = false;
    bool running = false;
    bool retired = false;
};

QCoro::Task<Result<>> writeInput(QPointer<QProcess> process, std::shared_ptr<DuplexFlags> flags, QByteArray bytes)
{
    if (flags->stdinClosed)
        co_return std::unexpected(LocalCommandError::closed());
    if (!process || !flags->running)
        co_return std::unexpected(Error(QStringLiteral("The command has ended.")));
    if (process->write(bytes) != bytes.size())
        co_return std::unexpected(Error(process->errorString()));
    co_return Result<>{};
}

} // namespace

QCoro::Task<Result<ExecResult>> run(QString command, LocalHost host, qint64 maxBytes, Cancellation cancel,
                                    std::chrono::milliseconds grace)
{
    if (cancel.isCancelled())
        co_return std::unexpected(cancelledError());
    QProcess *p = makeProcess(command, host);
    p->setStandardInputFile(QProcess::nullDevice());
    ssh::Pending<Result<ExecResult>> outcome;
    auto out = std::make_shared<QByteArray>();
    auto err = std::make_shared<QByteArray>();

    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [p, out, maxBytes, outcome, grace] {
        if (outcome.isSet()) {
            p->readAllStandardOutput();
            return;
        }
        out->append(p->readAllStandardOutput());
        if (out->size() > maxBytes) {
            out->clear();
            outcome.set(std::unexpected(ExecResult::tooLarge()));
            retire(p, grace, true);
        }
    });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [p, err] { err->append(p->readAllStandardError()); });
    QObject::connect(p, &QProcess::finished, p, [p, out, err, outcome] {
        if (!outcome.isSet()) {
            out->append(p->readAllStandardOutput());
            err->append(p->readAllStandardError());
            outcome.set(ExecResult{*out, *err, statusOf(*p)});
            p->deleteLater();
        }
    });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, outcome](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart && !outcome.isSet()) {
            outcome.set(std::unexpected(Error(p->errorString())));
            p->deleteLater();
        }
    });
    p->start();
    // A caller that gives up gets its answer now; the child is asked to end.
    cancel.onCancel([guard = QPointer<QProcess>(p), outcome, grace] {
        if (outcome.isSet() || !guard)
            return;
        outcome.set(std::unexpected(cancelledError()));
        retire(guard, grace, true);
    });
    co_return co_await outcome;
}

QCoro::Task<Result<>> duplex(QString command, LocalHost host, DuplexBody body, std::chrono::milliseconds grace,
                             Cancellation cancel)
{
    if (cancel.isCancelled())
        co_return std::unexpected(cancelledError());
    QProcess *p = makeProcess(command, host);
    auto output = std::make_shared<ByteStream>();
    auto flags = std::make_shared<DuplexFlags>();
    ssh::Pending<Result<>> started;

    QObject::connect(p, &QProcess::started, p, [flags, started] {
        flags->running = true;
        started.set({});
    });
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [p, output] {
        const QByteArray chunk = p->readAllStandardOutput();
        if (!chunk.isEmpty())
            output->yield(chunk);
    });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [p, flags] {
        const QByteArray chunk = p->readAllStandardError();
        const qsizetype room = 4096 - flags->stderrHead.size();
        if (room > 0)
            flags->stderrHead.append(chunk.left(room));
    });
    QObject::connect(p, &QProcess::finished, p, [p, output, flags] {
        flags->running = false;
        const QByteArray rest = p->readAllStandardOutput();
        if (!rest.isEmpty())
            output->yield(rest);
        const int status = statusOf(*p);
        if (status == 0 || flags->closing) {
            output->finish();
            return;
        }
        const QString text = QString::fromUtf8(flags->stderrHead).trimmed();
        output->finish(Error(text.isEmpty() ? QStringLiteral("exited with code %1").arg(status) : text,
                             LocalCommandError::Exit));
    });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, output, started](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            const Error failure(p->errorString());
            output->finish(failure);
            started.set(std::unexpected(failure));
        }
    });
    p->start();
    if (auto s = co_await started; !s) {
        p->deleteLater();
        co_return std::unexpected(s.error());
    }

    QPointer<QProcess> guard(p);
    DuplexStdin input{[guard, flags](QByteArray bytes) { return writeInput(guard, flags, std::move(bytes)); }};
    // Ends the command: its input closes and it is asked to terminate, now
    // (the caller gave up) or after the grace (the body is done).
    auto close = [guard, flags, grace](bool terminateNow) {
        flags->closing = true;
        if (guard && !flags->stdinClosed)
            guard->closeWriteChannel();
        flags->stdinClosed = true;
        if (guard && !flags->retired) {
            flags->retired = true;
            retire(guard, grace, terminateNow);
        }
    };
    cancel.onCancel([close] { close(true); });

    Result<> outcome = co_await body(output, input);
    close(false);
    co_return outcome;
}

} // namespace kestrow::LocalCommand

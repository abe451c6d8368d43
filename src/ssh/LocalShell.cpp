#include "ssh/LocalShell.h"

#include "vt/LocalPty.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

namespace kestrow {

Q_LOGGING_CATEGORY(lcLocalShell, "kestrow.ssh.localshell", QtInfoMsg)

namespace {

uint16_t clampSize(int value)
{
    return uint16_t(std::clamp(value, 0, 65535));
}

} // namespace

LocalShell::LocalShell(std::function<void(QByteArray)> onData, std::function<void(std::optional<int32_t>)> onExit,
                       QObject *parent)
    : QObject(parent), m_onData(std::move(onData)), m_onExit(std::move(onExit))
{
}

LocalShell::~LocalShell()
{
    stop();
}

LocalShell::Launch LocalShell::launchFor(const LocalHost &host)
{
    Launch launch;
    const QString shell = host.environment.value(QStringLiteral("SHELL"));
    launch.program = shell.startsWith(QLatin1Char('/')) ? shell : LocalPty::loginShell();
    launch.argv0 = LocalPty::loginArgv0(launch.program);
    QMap<QString, QString> environment = host.environment;
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    environment.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        launch.environment.append(it.key() + QLatin1Char('=') + it.value());
    launch.workingDirectory = host.directory;
    return launch;
}

void LocalShell::start(const LocalHost &host, int cols, int rows)
{
    m_size = WindowSize{clampSize(rows), clampSize(cols), 0, 0};
    auto *process = new LocalPty(this);
    m_process = process;
    if (m_sink)
        process->setOutputSink(m_sink);
    QPointer<LocalShell> self(this);
    connect(process, &LocalPty::dataReceived, this, [this](const QByteArray &bytes) {
        if (m_onData)
            m_onData(bytes);
    });
    connect(process, &LocalPty::finished, this, [this](std::optional<int> code) { finish(code); });

    const Launch launch = launchFor(host);
    LocalPty::Options options;
    options.program = launch.program;
    options.argv0 = launch.argv0;
    options.environment = launch.environment;
    options.workingDirectory = launch.workingDirectory;
    options.cols = m_size.cols;
    options.rows = m_size.rows;
    Result<void> started = process->start(options);
    if (!started || !process->isRunning()) {
        qCWarning(lcLocalShell) << "the login shell did not start:"
                                << (started ? QStringLiteral("not running") : started.error().message);
        // Reported one turn later, after start has returned.
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->finish(std::nullopt);
        });
    }
}

void LocalShell::resize(int cols, int rows)
{
    if (cols < 1 || rows < 1)
        return;
    m_size = WindowSize{clampSize(rows), clampSize(cols), 0, 0};
    if (isRunning())
        m_process->resize(m_size.cols, m_size.rows);
}

void LocalShell::stop()
{
    m_exited = true;
    if (LocalPty *process = m_process.data()) {
        process->disconnect(this);
        // It goes once it has been reaped (or with this object).
        if (process->isRunning())
            connect(process, &LocalPty::finished, process, &QObject::deleteLater);
        else
            process->deleteLater();
        process->terminate();
    }
    m_process = nullptr;
}

void LocalShell::finish(std::optional<int32_t> code)
{
    if (m_exited)
        return;
    m_exited = true;
    if (m_onExit)
        m_onExit(code);
}

bool LocalShell::isRunning() const
{
    return m_process && m_process->isRunning();
}

void LocalShell::write(QByteArrayView bytes)
{
    if (isRunning() && !bytes.isEmpty())
        m_process->write(bytes);
}

OutboundSink LocalShell::outboundSink(LocalShell *shell)
{
    QPointer<LocalShell> target(shell);
    return [target](QByteArray bytes) -> QCoro::Task<Result<>> {
        if (target)
            target->write(bytes);
        co_return Result<>{};
    };
}

} // namespace kestrow

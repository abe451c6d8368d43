#include "quorl/QuorlVersion.h"

#include "core/BuildInfo.h"
#include "quorl/ProcessEnd.h"

#include <QCoroSignal>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace kestrow {

std::optional<QString> quorlVersionFromOutput(const QString &output)
{
    const auto lines = QStringView(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return std::nullopt;
    const auto words = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2 || words.first() != QLatin1String("quorl"))
        return std::nullopt;
    return words.at(1).toString();
}

std::optional<QString> quorlBinDirectory(const std::optional<QString> &path)
{
    if (!path || !path->startsWith(QLatin1Char('/')) || path->size() <= 1)
        return std::nullopt;
    QString p = *path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p.size() <= 1)
        return std::nullopt;
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash == 0 ? QStringLiteral("/") : p.left(slash);
}

std::optional<QString> bundledQuorlPathUnder(const QString &installPrefix)
{
    const QString path = installPrefix + QStringLiteral("/libexec/kestrow/quorl");
    const QFileInfo info(path);
    if (info.isFile() && info.isExecutable())
        return info.absoluteFilePath();
    return std::nullopt;
}

std::optional<QString> bundledQuorlPath()
{
    return bundledQuorlPathUnder(QString::fromUtf8(BuildInfo::kInstallPrefix));
}

QCoro::Task<std::optional<QString>> bundledQuorlVersion(QString path)
{
    // An asynchronous process: the caller's thread keeps running meanwhile.
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env;
    env.insert(QStringLiteral("QUORL_LOG"), QStringLiteral("off"));
    process->setProcessEnvironment(env);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProgram(path);
    process->setArguments({QStringLiteral("--version")});
    QByteArray output;
    QProcess *p = process.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [&output, p] { output += p->readAllStandardOutput(); });
    auto *end = new ProcessEnd(p);
    p->start();
    if (!end->done)
        co_await qCoro(end, &ProcessEnd::ended);
    if (end->failedToStart)
        co_return std::nullopt;
    output += p->readAllStandardOutput();
    co_return quorlVersionFromOutput(QString::fromUtf8(output));
}

} // namespace kestrow

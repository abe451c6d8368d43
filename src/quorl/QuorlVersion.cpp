#include "quorl/QuorlVersion.h"

#include "core/BuildInfo.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtConcurrent/QtConcurrentRun>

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
    co_return co_await QtConcurrent::run([path]() -> std::optional<QString> {
        QProcess process;
        QProcessEnvironment env;
        env.insert(QStringLiteral("QUORL_LOG"), QStringLiteral("off"));
        process.setProcessEnvironment(env);
        process.setStandardErrorFile(QProcess::nullDevice());
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(path, {QStringLiteral("--version")});
        if (!process.waitForStarted(-1))
            return std::nullopt;
        process.waitForFinished(-1);
        return quorlVersionFromOutput(QString::fromUtf8(process.readAllStandardOutput()));
    });
}

} // namespace kestrow

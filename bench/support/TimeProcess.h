#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <expected>

namespace kestrow::bench {

// A figure in seconds (or a rate), or why it could not be measured.
using Measured = std::expected<double, QString>;

// Runs a program to its end, its output thrown away; seconds taken, or why
// it failed (a start failure, a crash or a non-zero exit).
inline Measured timeProcess(const QStringList &argv)
{
    QProcess p;
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start();
    if (!p.waitForStarted(-1))
        return std::unexpected(QStringLiteral("%1 did not start").arg(argv.first()));
    p.waitForFinished(-1);
    const double seconds = t.nsecsElapsed() / 1e9;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::unexpected(QStringLiteral("%1 exited with %2: %3")
                                   .arg(argv.first(), QString::number(p.exitCode()),
                                        QString::fromLocal8Bit(p.readAllStandardError())));
    return seconds;
}

} // namespace kestrow::bench

#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kestrow::test {

// A file of tests/keys/data.
inline QString keyData(const QString &name)
{
    QFile file(QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

inline QString keyDataPath(const QString &name)
{
    return QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + name;
}

// Runs a tool to the end and gives its standard output.
inline QString runTool(const QString &program, const QStringList &arguments,
                       const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                       int *exitCode = nullptr, const QByteArray &input = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForStarted();
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace kestrow::test

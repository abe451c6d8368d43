#pragma once

// The X probe program (screenhost_xprobe) standing in for the user's desktop
// on the test's display: it paints a changing colour over the screen's top
// half and prints "ready", then one "click <button> <x> <y>" line per click.
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTest>

namespace kestrow::test {

struct XProbe {
    QProcess process;
    QStringList lines;
    XProbe()
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine())
                lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        process.start(QStringLiteral(KESTROW_XPROBE), {});
    }
    ~XProbe()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    bool saw(const QString &line, int ms = 20000)
    {
        return QTest::qWaitFor([&] { return lines.contains(line); }, ms);
    }
};

} // namespace kestrow::test

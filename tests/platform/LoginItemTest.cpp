#include "platform/LoginItem.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;

TEST(LoginItemExecLine, QuotesThePathAsTheDesktopEntryFormatReadsIt)
{
    const struct {
        QString path;
        QString exec;
    } cases[] = {
        {QStringLiteral("/usr/bin/kestrow"), QStringLiteral(R"("/usr/bin/kestrow")")},
        {QStringLiteral("/opt/My Apps/kestrow"), QStringLiteral(R"("/opt/My Apps/kestrow")")},
        {QStringLiteral("/opt/100%/kestrow"), QStringLiteral(R"("/opt/100%%/kestrow")")},
        {QStringLiteral("/opt/%u/kestrow"), QStringLiteral(R"("/opt/%%u/kestrow")")},
        {QStringLiteral(R"(/opt/a\b/kestrow)"), QStringLiteral(R"("/opt/a\\\\b/kestrow")")},
        {QStringLiteral("/opt/$HOME/kestrow"), QStringLiteral(R"("/opt/\\$HOME/kestrow")")},
        {QStringLiteral(R"(/opt/"q"/kestrow)"), QStringLiteral(R"("/opt/\\"q\\"/kestrow")")},
        {QStringLiteral("/opt/`id`/kestrow"), QStringLiteral(R"("/opt/\\`id\\`/kestrow")")},
        {QStringLiteral("/opt/line\nbreak/kestrow"), QStringLiteral(R"("/opt/line\nbreak/kestrow")")},
    };
    QTemporaryDir dir;
    const bool canValidate = !QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty();
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QString exec = LoginItem::execValue({c.path});
        EXPECT_EQ(exec, c.exec);
        if (!canValidate)
            continue;
        const QString file = dir.filePath(QStringLiteral("entry%1.desktop").arg(n++));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Kestrow\nExec=%1\n").arg(exec).toUtf8());
        out.close();
        QProcess validate;
        validate.start(QStringLiteral("desktop-file-validate"), {file});
        ASSERT_TRUE(validate.waitForFinished(30000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    }
}

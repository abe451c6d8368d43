// Texts written in code that the user or the log shows: this computer is
// never called a Mac, and every logging category is spelled "kestrow.*" so
// one rule turns them all on or off.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Each code line of the sources (comment lines left out), as "path:line: text".
QStringList codeLines()
{
    QStringList lines;
    QDirIterator it(QStringLiteral(KESTROW_SOURCE_DIR), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        int number = 0;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            ++number;
            if (line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char('*')) ||
                line.startsWith(QLatin1String("/*")))
                continue;
            lines << QStringLiteral("%1:%2: %3").arg(path.mid(int(qstrlen(KESTROW_SOURCE_DIR)) + 1)).arg(number).arg(line);
        }
    }
    return lines;
}

TEST(SourceTexts, NoStringCallsThisComputerAMac)
{
    static const QRegularExpression macInString(QStringLiteral(R"re("[^"]*\b[Tt]his Mac\b[^"]*")re"));
    const QStringList found = codeLines().filter(macInString);
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

TEST(SourceTexts, EveryLoggingCategoryIsSpelledKestrowDot)
{
    static const QRegularExpression category(QStringLiteral(R"re(Q_LOGGING_CATEGORY\(\w+,\s*"(?!kestrow\.))re"));
    const QStringList found = codeLines().filter(category);
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

} // namespace

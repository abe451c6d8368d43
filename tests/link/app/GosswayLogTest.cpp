#include "link/app/GosswayLog.h"

#include "AppTestHome.h"
#include "support/AsyncTest.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

struct CutCase {
    const char *name;
    QString line;
    qsizetype keptChars; // -1: stored whole
};

class LongLines : public testing::TestWithParam<CutCase> {};

TEST_P(LongLines, areCutToWholeCharactersWithinTwoThousandBytes)
{
    GosswayLog log(false);
    log.append(GosswayLog::Entry::make(0, GetParam().line));
    const QString stored = log.entries().last().line;
    EXPECT_LE(stored.toUtf8().size(), 2000);
    if (GetParam().keptChars < 0) {
        EXPECT_EQ(stored, GetParam().line);
    } else {
        EXPECT_EQ(stored, GetParam().line.left(GetParam().keptChars) + QStringLiteral("\u2026"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LongLines,
    testing::Values(CutCase{"exactly2000Bytes", QString(2000, u'a'), -1},
                    CutCase{"2001Bytes", QString(2001, u'a'), 1997},
                    // 3-byte characters: 665 of them fill 1995 bytes.
                    CutCase{"threeByteCharacters", QString(700, QChar(0x20AC)), 665},
                    // 4-byte characters (two UTF-16 units each): 499 fill 1996 bytes.
                    CutCase{"fourByteCharacters", QString::fromUtf8(QByteArray("\xF0\x9F\x98\x80").repeated(600)), 998},
                    // "e" + combining acute (3 bytes per cluster): the cluster is never split.
                    CutCase{"combiningMarks", QString("ab") + QString::fromUtf8(QByteArray("e\xCC\x81").repeated(700)),
                            2 + 2 * 665}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GosswayLogEntries, theFourHundredAndFirstEntryDropsTheOldest)
{
    GosswayLog log(false);
    for (int i = 0; i < 401; ++i)
        log.append(GosswayLog::Entry::make(i, QString::number(i)));
    ASSERT_EQ(log.entries().size(), 400);
    EXPECT_EQ(log.entries().first().line, "1");
    EXPECT_EQ(log.entries().last().line, "400");
}

class GosswayLogFile : public testing::Test {
protected:
    QString path() const { return dir.path() + "/sub/gossway-log.json"; }

    void writeFile(const QByteArray &bytes)
    {
        QDir().mkpath(dir.path() + "/sub");
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QByteArray readFile() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
};

TEST_F(GosswayLogFile, aFirstLaunchStartsEmptyWithoutAMarker)
{
    GosswayLog log(true, path(), 50ms);
    EXPECT_TRUE(log.entries().isEmpty());
}

TEST_F(GosswayLogFile, aLoadAddsTheLaunchMarkerAndTheNextAppendTrimsBackTo400)
{
    QList<GosswayLog::Entry> saved;
    for (int i = 0; i < 400; ++i)
        saved.append(GosswayLog::Entry::make(i % 3, QString::number(i)));
    writeFile(GosswayLog::encode(saved));

    GosswayLog log(true, path(), 50ms);
    ASSERT_EQ(log.entries().size(), 401);
    EXPECT_EQ(log.entries()[5].id, saved[5].id);
    EXPECT_EQ(log.entries()[5].handle, saved[5].handle);
    EXPECT_LT(std::abs(log.entries()[5].date.msecsTo(saved[5].date)), 2);
    EXPECT_EQ(log.entries().last().line, QStringLiteral("\u2014 app launched \u2014"));
    EXPECT_EQ(log.entries().last().handle, 0);

    log.append(GosswayLog::Entry::make(0, "next"));
    EXPECT_EQ(log.entries().size(), 400);
}

TEST_F(GosswayLogFile, anEntryWithoutAHandleEmptiesTheWholeLogAndTheNextSaveReplacesTheFile)
{
    writeFile(R"([{"id":"0F6B2F4A-1B2C-4D5E-8F90-A1B2C3D4E5F6","date":1.5,"handle":0,"line":"a"},)"
              R"({"id":"1F6B2F4A-1B2C-4D5E-8F90-A1B2C3D4E5F6","date":2.5,"line":"b"}])");
    GosswayLog log(true, path(), 50ms);
    EXPECT_TRUE(log.entries().isEmpty());
    log.append(GosswayLog::Entry::make(7, "fresh"));
    ASSERT_TRUE(test::waitUntil([&] { return log.writeCount() == 1; }));
    const QJsonArray array = QJsonDocument::fromJson(readFile()).array();
    ASSERT_EQ(array.size(), 1);
    const QJsonObject o = array[0].toObject();
    EXPECT_EQ(o["line"].toString(), "fresh");
    EXPECT_EQ(o["handle"].toInteger(), 7);
    EXPECT_EQ(o["id"].toString(), o["id"].toString().toUpper());
    EXPECT_EQ(o["id"].toString().size(), 36);
    EXPECT_TRUE(o["date"].isDouble());
}

TEST_F(GosswayLogFile, aBurstOfChangesCostsOneWriteOfAPrivateFile)
{
    // Appends 100 ms apart with a 500 ms delay: each one postpones the save.
    GosswayLog log(true, path(), 500ms);
    for (int i = 0; i < 3; ++i) {
        log.append(GosswayLog::Entry::make(0, QString::number(i)));
        test::waitUntil([] { return false; }, 100ms);
    }
    EXPECT_EQ(log.writeCount(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return log.writeCount() >= 1; }));
    test::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(log.writeCount(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(readFile()).array().size(), 3);

    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "/sub").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GosswayLogFile, clearEmptiesAtOnceAndTheFileAfterTheDelay)
{
    GosswayLog log(true, path(), 50ms);
    log.append(GosswayLog::Entry::make(0, "x"));
    ASSERT_TRUE(test::waitUntil([&] { return log.writeCount() == 1; }));
    log.clear();
    EXPECT_TRUE(log.entries().isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return log.writeCount() == 2; }));
    EXPECT_EQ(readFile(), "[]");
}

TEST_F(GosswayLogFile, aLogThatIsNotPersistentNeverTouchesTheFile)
{
    writeFile("[]");
    GosswayLog log(false, path(), 10ms);
    log.append(GosswayLog::Entry::make(0, "x"));
    test::waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(log.writeCount(), 0);
    EXPECT_EQ(readFile(), "[]");
}

TEST(GosswayLogCallback, libraryLinesArriveOnTheSharedLogWithTheirHandle)
{
    const qsizetype before = GosswayLog::shared().entries().size();
    gosswayLogCallback(5, "tunnel \xff up");
    gosswayLogCallback(0, nullptr);
    gosswayLogCallback(0, "general");
    ASSERT_TRUE(test::waitUntil([&] { return GosswayLog::shared().entries().size() == before + 2; }));
    const auto &entries = GosswayLog::shared().entries();
    EXPECT_EQ(entries[before].handle, 5);
    EXPECT_EQ(entries[before].line, QStringLiteral("tunnel \uFFFD up"));
    EXPECT_EQ(entries[before + 1].handle, 0);
    EXPECT_TRUE(GosswayLog::defaultFilePath().startsWith(QString::fromUtf8(qgetenv("XDG_DATA_HOME"))));
}

} // namespace

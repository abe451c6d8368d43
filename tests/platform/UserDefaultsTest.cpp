#include "platform/UserDefaults.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrow;

namespace {
struct DefaultsFile : ::testing::Test {
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("defaults.json")); }
    void TearDown() override { UserDefaults::resetSharedStoresForTesting(); }
};
} // namespace

TEST_F(DefaultsFile, ValuesSurviveAReopenOfTheFile)
{
    {
        auto store = UserDefaults::forFile(path());
        store->setValue(QStringLiteral("flag"), true);
        store->setValue(QStringLiteral("count"), 42);
        store->setValue(QStringLiteral("list"), QJsonArray{1, 2});
    }
    UserDefaults::resetSharedStoresForTesting();
    auto store = UserDefaults::forFile(path());
    EXPECT_EQ(store->boolValue(QStringLiteral("flag")), true);
    EXPECT_EQ(store->integerValue(QStringLiteral("count")), 42);
    EXPECT_EQ(store->value(QStringLiteral("list")).toArray().size(), 2);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DefaultsFile, TwoHandlesOnOneFileAreOneStore)
{
    auto a = UserDefaults::forFile(path());
    auto b = UserDefaults::forFile(path());
    a->setValue(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(b->stringValue(QStringLiteral("k")), QStringLiteral("v"));
}

TEST_F(DefaultsFile, ACorruptFileIsSetAsideAndNotOverwritten)
{
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"savedConnections\": [ broken");
    f.close();

    auto store = UserDefaults::forFile(path());
    EXPECT_FALSE(store->contains(QStringLiteral("savedConnections")));
    ASSERT_FALSE(store->setAsidePath().isEmpty());
    QFile aside(store->setAsidePath());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{\"savedConnections\": [ broken"));

    store->setValue(QStringLiteral("k"), 1);
    EXPECT_EQ(UserDefaults::forFile(path())->integerValue(QStringLiteral("k")), 1);
    // The window says so, and where the damaged copy is.
    EXPECT_TRUE(store->problem().contains(store->setAsidePath())) << store->problem().toStdString();
    EXPECT_TRUE(store->savesChanges());
}

TEST_F(DefaultsFile, AnUnreadableFileIsNeverOverwrittenAndTheProblemSaysChangesAreNotSaved)
{
    // A folder where the file should be cannot be read, by root or anyone.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("defaults.json")));
    auto store = UserDefaults::forFile(path());
    EXPECT_FALSE(store->savesChanges());
    store->setValue(QStringLiteral("k"), 1);
    EXPECT_EQ(store->integerValue(QStringLiteral("k")), 1) << "the session keeps the value in memory";
    EXPECT_TRUE(QFileInfo(path()).isDir()) << "the unreadable store is left as it was";
    const QString problem = store->problem();
    EXPECT_TRUE(problem.contains(path())) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("not being saved"))) << problem.toStdString();
}

TEST_F(DefaultsFile, AFailedWriteIsReportedUntilAWriteSucceeds)
{
    const QString folder = dir.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(folder));
    auto store = UserDefaults::forFile(folder + QStringLiteral("/defaults.json"));
    QSignalSpy changed(store.get(), &UserDefaults::problemChanged);
    // The folder goes away under the store: every write fails.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    store->setValue(QStringLiteral("k"), 1);
    EXPECT_FALSE(store->savesChanges());
    EXPECT_TRUE(store->problem().contains(QStringLiteral("not being saved"))) << store->problem().toStdString();
    EXPECT_EQ(changed.count(), 1);

    ASSERT_TRUE(QDir().mkpath(folder));
    store->setValue(QStringLiteral("k"), 2);
    EXPECT_TRUE(store->savesChanges());
    EXPECT_TRUE(store->problem().isEmpty());
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(DefaultsFile, ASecondProcessOnTheSameSettingsFolderOnlyReadsThem)
{
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"k": "first"})");
    }
    // Another process holds the folder, as a first Kestrow would.
    QProcess holder;
    holder.start(QStringLiteral("flock"), {dir.filePath(QStringLiteral("settings.lock")), QStringLiteral("-c"),
                                           QStringLiteral("echo held; exec sleep 60")});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    auto kill = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });

    auto store = UserDefaults::forFile(path());
    EXPECT_EQ(store->stringValue(QStringLiteral("k")), QStringLiteral("first"));
    store->setValue(QStringLiteral("k"), QStringLiteral("second"));
    EXPECT_FALSE(store->savesChanges());
    EXPECT_TRUE(store->problem().contains(QStringLiteral("Another Kestrow"))) << store->problem().toStdString();
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(R"({"k": "first"})")) << "the first process's settings are not overwritten";
}

TEST_F(DefaultsFile, OpeningTheStoreRemovesOnlyTheTemporaryFilesAKilledWriteLeft)
{
    const QStringList leftovers{QStringLiteral("defaults.json.tmp-1a2b3c4d"), QStringLiteral("defaults.json.tmp-0")};
    const QStringList kept{QStringLiteral("defaults.json.tmp-notours"), QStringLiteral("other.json.tmp-1a2b3c4d"),
                           QStringLiteral("defaults.json.bak")};
    for (const QString &name : leftovers + kept) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto store = UserDefaults::forFile(path());
    for (const QString &name : leftovers)
        EXPECT_FALSE(QFile::exists(dir.filePath(name))) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFile::exists(dir.filePath(name))) << name.toStdString();
}

TEST_F(DefaultsFile, SeveralValuesAreWrittenInOneGo)
{
    auto store = UserDefaults::forFile(path());
    store->setValue(QStringLiteral("gone"), 1);
    QSignalSpy changed(store.get(), &UserDefaults::valueChanged);
    store->setValues({{QStringLiteral("a"), 1}, {QStringLiteral("gone"), QJsonValue(QJsonValue::Undefined)},
                      {QStringLiteral("never"), QJsonValue(QJsonValue::Undefined)}});
    EXPECT_EQ(changed.count(), 2);
    UserDefaults::resetSharedStoresForTesting();
    auto again = UserDefaults::forFile(path());
    EXPECT_EQ(again->integerValue(QStringLiteral("a")), 1);
    EXPECT_FALSE(again->contains(QStringLiteral("gone")));
}

TEST(UserDefaultsValues, TypedReadersRefuseOtherKinds)
{
    auto store = UserDefaults::inMemory();
    store->setValue(QStringLiteral("text"), QStringLiteral("300"));
    store->setValue(QStringLiteral("frac"), 1.5);
    store->setValue(QStringLiteral("int"), 7);
    EXPECT_FALSE(store->integerValue(QStringLiteral("text")).has_value());
    EXPECT_FALSE(store->integerValue(QStringLiteral("frac")).has_value());
    EXPECT_EQ(store->integerValue(QStringLiteral("int")), 7);
    EXPECT_FALSE(store->boolValue(QStringLiteral("int")).has_value());
    EXPECT_FALSE(store->stringValue(QStringLiteral("missing")).has_value());
    EXPECT_TRUE(store->value(QStringLiteral("missing")).isUndefined());
}

// The sync folder as a key-value store: which files it reads and writes, and
// which folders it refuses.
#include "platform/FolderKeyValueStore.h"

#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrow;
using kestrow::test::waitUntil;

namespace {

class FolderStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        folder = home.path() + "/Kestrow/sync";
    }

    std::unique_ptr<FolderKeyValueStore> open(std::chrono::milliseconds rescan = std::chrono::hours(1))
    {
        FolderKeyValueStore::Options options;
        options.rescanInterval = rescan;
        options.settleDelay = std::chrono::milliseconds(20);
        return std::make_unique<FolderKeyValueStore>(folder, options);
    }

    // Writes a file as another program (the sync tool) would.
    void plant(const QString &name, const QByteArray &bytes)
    {
        QFile f(folder + '/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    static int modeOf(const QString &path)
    {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

    QTemporaryDir home;
    QString folder;
};

} // namespace

TEST_F(FolderStoreTest, MakesAPrivateFolderAndWritesOnePrivateFilePerKey)
{
    auto store = open();
    EXPECT_EQ(store->problem(), std::nullopt);
    EXPECT_EQ(modeOf(folder), 0700);

    store->setString(QStringLiteral("{\"v\":1}"), "v1.key.A");
    EXPECT_EQ(store->dictionaryRepresentation().value("v1.key.A").toString(), "{\"v\":1}") << "seen at once";
    store->waitForWrites();
    QFile f(folder + "/v1.key.A");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "{\"v\":1}");
    EXPECT_EQ(modeOf(folder + "/v1.key.A"), 0600);

    store->removeObject("v1.key.A");
    store->waitForWrites();
    EXPECT_FALSE(QFile::exists(folder + "/v1.key.A"));
    EXPECT_TRUE(store->dictionaryRepresentation().isEmpty());
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
        << "no temporary file is left behind";

    auto again = open();
    EXPECT_TRUE(again->dictionaryRepresentation().isEmpty());
}

TEST_F(FolderStoreTest, OnlyNamesOfTheStoresFormAreReadOrWritten)
{
    auto store = open();
    const struct {
        QString name;
        bool valid;
    } cases[] = {
        {"v1.key.6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
        {"v1.block." + QString(40, u'a'), true},
        {"v1." + QString(120, u'x'), true},
        {"v1." + QString(121, u'x'), false},
        {"v1.", false},
        {"v2.key.A", false},
        {"V1.key.A", false},
        {".v1.key.A", false},
        {"v1.key_A", false},
        {"v1.key A", false},
        {"v1.key.\u00e9", false},
        {"v1.key.A.tmp-1a2b3c", false},
        {".syncthing.v1.key.A.tmp", false},
    };
    for (const auto &c : cases) {
        plant(c.name, "{}");
        EXPECT_EQ(FolderKeyValueStore::isStoreKey(c.name), c.valid) << c.name.toStdString();
    }
    store->synchronize();
    for (const auto &c : cases)
        EXPECT_EQ(store->dictionaryRepresentation().contains(c.name), c.valid) << c.name.toStdString();

    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    for (const auto &c : cases)
        store->setString(QStringLiteral("{}"), c.name);
    store->waitForWrites();
    for (const auto &c : cases)
        EXPECT_EQ(QFile::exists(folder + '/' + c.name), c.valid) << c.name.toStdString();
}

TEST_F(FolderStoreTest, FilesThatAreTooBigNotUtf8OrNotPlainFilesAreSkipped)
{
    auto store = open();
    plant("v1.key.limit", QByteArray(64 * 1024, 'x'));
    plant("v1.key.over", QByteArray(64 * 1024 + 1, 'x'));
    plant("v1.key.text", "caf\xc3\xa9");
    plant("v1.key.binary", "caf\xe9");
    plant("v1.key.truncated", "\xe2\x82");
    ASSERT_EQ(::symlink(QFile::encodeName(folder + "/v1.key.text").constData(),
                        QFile::encodeName(folder + "/v1.key.link").constData()),
              0);
    ASSERT_TRUE(QDir(folder).mkdir("v1.key.folder"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/v1.key.fifo").constData(), 0600), 0);
    store->synchronize();
    const QVariantMap entries = store->dictionaryRepresentation();
    EXPECT_EQ(entries.keys(), (QStringList{"v1.key.limit", "v1.key.text"}));
    EXPECT_EQ(entries.value("v1.key.text").toString(), QStringLiteral("caf\u00e9"));

    store->setString(QString(64 * 1024 + 1, u'x'), "v1.key.big");
    store->waitForWrites();
    EXPECT_FALSE(QFile::exists(folder + "/v1.key.big")) << "nothing is written that would not be read";
}

TEST_F(FolderStoreTest, ALinkInPlaceOfTheFolderIsRefusedAndNothingIsReadOrWrittenThrough)
{
    const QString elsewhere = home.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    ASSERT_TRUE(QDir().mkpath(home.path() + "/Kestrow"));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(folder).constData()), 0);
    {
        QFile f(elsewhere + "/v1.key.A");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    auto store = open();
    ASSERT_TRUE(store->problem());
    EXPECT_TRUE(store->problem()->contains("it is a link")) << store->problem()->toStdString();
    EXPECT_TRUE(store->dictionaryRepresentation().isEmpty());
    store->setString(QStringLiteral("{}"), "v1.key.B");
    store->waitForWrites();
    EXPECT_FALSE(QFile::exists(elsewhere + "/v1.key.B"));
    EXPECT_FALSE(store->synchronize());
}

TEST_F(FolderStoreTest, AFolderOpenToOthersIsRefusedUntilItIsPrivateAgain)
{
    auto store = open();
    store->setString(QStringLiteral("{}"), "v1.key.A");
    store->waitForWrites();
    QSignalSpy problems(store.get(), &FolderKeyValueStore::problemChanged);
    QSignalSpy changes(store.get(), &CloudKeyValueStore::changedExternally);

    for (const int mode : {0770, 0720, 0702, 0755}) {
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), mode), 0);
        store->synchronize();
        ASSERT_TRUE(store->problem()) << std::oct << mode;
        EXPECT_TRUE(store->dictionaryRepresentation().isEmpty());
    }
    EXPECT_EQ(problems.count(), 1);
    EXPECT_EQ(changes.count(), 1) << "the entries went away";
    store->setString(QStringLiteral("{}"), "v1.key.B");
    store->waitForWrites();
    EXPECT_FALSE(QFile::exists(folder + "/v1.key.B"));

    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    store->synchronize();
    EXPECT_EQ(store->problem(), std::nullopt);
    EXPECT_EQ(store->dictionaryRepresentation().keys(), QStringList{"v1.key.A"});
    EXPECT_EQ(problems.count(), 2);
}

TEST_F(FolderStoreTest, FilesThatAnotherProgramAddsChangesOrRemovesAreNoticed)
{
    auto store = open();
    QSignalSpy changes(store.get(), &CloudKeyValueStore::changedExternally);
    plant("v1.key.A", "one");
    ASSERT_TRUE(waitUntil([&] { return store->dictionaryRepresentation().value("v1.key.A") == "one"; }));
    EXPECT_GE(changes.count(), 1);

    // As a sync tool replaces a file: a new file renamed over the old one.
    plant("v1.key.A.new", "two");
    ASSERT_TRUE(QFile::rename(folder + "/v1.key.A.new", folder + "/v1.key.A.x"));
    ::rename(QFile::encodeName(folder + "/v1.key.A.x").constData(), QFile::encodeName(folder + "/v1.key.A").constData());
    ASSERT_TRUE(waitUntil([&] { return store->dictionaryRepresentation().value("v1.key.A") == "two"; }));

    QFile::remove(folder + "/v1.key.A");
    ASSERT_TRUE(waitUntil([&] { return !store->dictionaryRepresentation().contains("v1.key.A"); }));
}

TEST_F(FolderStoreTest, ThePeriodicRescanFindsChangesTheWatchMissed)
{
    auto store = open(std::chrono::milliseconds(50));
    // Stop the watch so that only the rescan can see the file.
    for (QFileSystemWatcher *watcher : store->findChildren<QFileSystemWatcher *>())
        watcher->blockSignals(true);
    plant("v1.key.A", "one");
    ASSERT_TRUE(waitUntil([&] { return store->dictionaryRepresentation().contains("v1.key.A"); }));
}

TEST_F(FolderStoreTest, AFolderOfAnotherUserIsRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "giving the folder to another user needs root";
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    auto store = open();
    ASSERT_TRUE(store->problem());
    EXPECT_TRUE(store->problem()->contains("another user owns it")) << store->problem()->toStdString();
    EXPECT_TRUE(store->dictionaryRepresentation().isEmpty());
}

TEST_F(FolderStoreTest, AWriteQueuedJustAfterTheFolderWasOpenedToOthersIsNotMade)
{
    auto store = open();
    ASSERT_EQ(store->problem(), std::nullopt);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    // No scan has run since: only the writer's own check stands in the way.
    store->setString(QStringLiteral("{}"), "v1.key.A");
    store->waitForWrites();
    EXPECT_FALSE(QFile::exists(folder + "/v1.key.A"));
}

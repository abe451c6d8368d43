#include "link/app/GosswayKeyManager.h"

#include "AppTestHome.h"
#include "connections/KeychainStore.h"
#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrow;

namespace {

QJsonObject newKeyInfo()
{
    char *text = gossway_genkey();
    const QJsonObject o = QJsonDocument::fromJson(QByteArray(text)).object();
    gossway_free(text);
    return o;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

class GosswayKeyStore : public testing::Test {
protected:
    GosswayKeyStore()
    {
        setKeychainBackend(keychain);
        QDir(GosswayKeyManager::cliKeysDirectory()).removeRecursively();
        QDir(QFileInfo(GosswayKeyManager::cliKeysDirectory()).absolutePath()).removeRecursively();
    }
    ~GosswayKeyStore() override { setKeychainBackend(nullptr); }

    std::optional<QString> privateOf(const GosswayKey &key)
    {
        auto r = keychainRead(KeychainAccount::gosswayKeyPrivate(key.id));
        return r ? *r : std::nullopt;
    }

    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    GosswayKeyManager manager{defaults};
};

TEST_F(GosswayKeyStore, theFirstKeyIsTheDefaultAndNewKeysGoOnTop)
{
    auto first = manager.generateKey("one");
    ASSERT_TRUE(first) << first.error().description().toStdString();
    auto second = manager.importKey("two", newKeyInfo()["private"].toString());
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->isDefault);
    EXPECT_FALSE(second->isDefault);
    ASSERT_EQ(manager.keys().size(), 2);
    EXPECT_EQ(manager.keys()[0].name, "two");
    EXPECT_EQ(manager.defaultKey()->id, first->id);
    EXPECT_TRUE(privateOf(*first)->startsWith("privkey:"));
    EXPECT_TRUE(first->publicKey.startsWith("nodekey:"));

    // The record never holds the private text, and a reload orders newest first.
    const QByteArray stored = QJsonDocument(defaults->value("gosswayKeys").toArray()).toJson();
    EXPECT_FALSE(stored.contains("privkey:"));
    GosswayKeyManager again(defaults);
    ASSERT_EQ(again.keys().size(), 2);
    EXPECT_EQ(again.keys()[0].id, second->id);
    EXPECT_EQ(again.keys()[1], *first);
}

TEST_F(GosswayKeyStore, asTheConnectionsKeyDirectoryItFindsItsOwnKeysUntilItIsGone)
{
    auto key = manager.importKey("laptop", newKeyInfo()["private"].toString());
    ASSERT_TRUE(key);
    auto store = std::make_unique<GosswayKeyManager>(UserDefaults::inMemory());
    auto other = store->importKey("other", newKeyInfo()["private"].toString());
    ASSERT_TRUE(other);
    const auto directory = store->directory();
    EXPECT_EQ(directory->gosswayKey(other->id), (GosswayKeyRef{other->id, "other", other->publicKey}));
    EXPECT_EQ(directory->gosswayKey(key->id), std::nullopt) << "another store's key";
    store.reset();
    EXPECT_EQ(directory->gosswayKey(other->id), std::nullopt);
}

TEST_F(GosswayKeyStore, removingTheDefaultPassesItToTheTopKeyAndTheLastLeavesNone)
{
    auto a = *manager.generateKey("a");
    auto b = *manager.generateKey("b");
    auto c = *manager.generateKey("c");
    manager.deleteKey(a.id);
    // The keyring is asked off the event loop's thread.
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return !privateOf(a); }));
    ASSERT_EQ(manager.keys().size(), 2);
    EXPECT_EQ(manager.defaultKey()->id, c.id);
    EXPECT_TRUE(manager.keys()[0].isDefault);
    manager.remove({0, 1});
    EXPECT_TRUE(manager.keys().isEmpty());
    EXPECT_FALSE(manager.defaultKey());
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return keychain->itemCount() == 0; }));
    (void)b;
}

TEST_F(GosswayKeyStore, blankNamesTakeTheComputersNameThenANumber)
{
    const QString host = QSysInfo::machineHostName().isEmpty() ? QStringLiteral("This Computer") : QSysInfo::machineHostName();
    EXPECT_EQ(manager.generateKey(" \t")->name, host + " gossway");
    EXPECT_EQ(manager.generateKey("")->name, host + " gossway 2");
}

TEST_F(GosswayKeyStore, importingTheSameKeyTwiceKeepsOneRecordAndRestoresAMissingPrivatePart)
{
    const QJsonObject info = newKeyInfo();
    auto first = manager.importKey("mine", "  " + info["private"].toString() + "\n");
    ASSERT_TRUE(first);
    ASSERT_TRUE(keychainDelete(KeychainAccount::gosswayKeyPrivate(first->id)));
    auto again = manager.importKey("other name", info["file"].toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(manager.keys().size(), 1);
    EXPECT_EQ(privateOf(*first), info["private"].toString());
}

TEST_F(GosswayKeyStore, badImportsAndKeychainFailuresChangeNothing)
{
    EXPECT_EQ(manager.importKey("x", " \n").error().description(), "Couldn't read this Gossway key. The key is empty.");
    EXPECT_EQ(manager.importKey("x", "privkey:00").error().description(),
              "Couldn't read this Gossway key. parsing private key: key hex has the wrong size, got 2 want 64");
    keychain->setFailWrites(true);
    EXPECT_EQ(manager.generateKey("x").error(), GosswayKeyError::keychainWriteFailed());
    EXPECT_EQ(manager.generateKey("x").error().description(),
              "The key was valid but couldn't be saved to the login keyring. Please try again.");
    EXPECT_TRUE(manager.keys().isEmpty());
    EXPECT_FALSE(defaults->contains("gosswayKeys"));
}

TEST_F(GosswayKeyStore, exportsArePrivateFilesNamedByStem)
{
    auto def = *manager.generateKey("default one");
    auto other = *manager.generateKey("Work MacBook");
    auto path = manager.exportForCLI(def);
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->endsWith("/gossway/keys/client-default.private.json"));
    EXPECT_EQ(modeOf(*path), 0600u);
    EXPECT_EQ(modeOf(GosswayKeyManager::cliKeysDirectory()), 0700u);
    EXPECT_EQ(modeOf(QFileInfo(GosswayKeyManager::cliKeysDirectory()).absolutePath()), 0700u);
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), *def.keyFileJSON());
    EXPECT_TRUE(manager.exportForCLI(def));

    EXPECT_TRUE(manager.exportForCLI(other)->endsWith("/Work-MacBook.private.json"));
    manager.rename(other.id, "  Home  ");
    EXPECT_TRUE(manager.exportForCLI(*manager.key(other.id))->endsWith("/Home.private.json"));
    EXPECT_TRUE(QFile::exists(GosswayKeyManager::cliKeysDirectory() + "/Work-MacBook.private.json"));
}

TEST_F(GosswayKeyStore, installingOverTheToolsOwnKeyNamesItAndKeepsACopy)
{
    auto key = *manager.generateKey("k");
    const QString dir = GosswayKeyManager::cliKeysDirectory();
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    const QString path = dir + "/client-default.private.json";
    auto write = [&](const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const QJsonObject toolsOwn = newKeyInfo();
    const QByteArray toolsFile = toolsOwn.value("file").toString().toUtf8();
    ASSERT_FALSE(toolsFile.isEmpty());
    const struct {
        const char *name;
        QByteArray present; // empty: no file
        bool asks;
        std::optional<QString> replacedKey;
    } cases[] = {
        {"no file yet", {}, false, std::nullopt},
        {"the same key", key.keyFileJSON()->toUtf8(), false, std::nullopt},
        {"the tool's own key", toolsFile, true, gosswayKeyInfo(QString::fromUtf8(toolsFile))->publicKey},
        {"an unreadable file", "not a key", true, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(dir + "/" + name);
        if (!c.present.isEmpty())
            write(c.present);
        const auto replaced = manager.cliKeyReplacedBy(key);
        ASSERT_EQ(replaced.has_value(), c.asks);
        if (replaced) {
            EXPECT_EQ(replaced->path, path);
            EXPECT_EQ(replaced->publicKey, c.replacedKey);
        }
        QString backup;
        ASSERT_TRUE(manager.exportForCLI(key, &backup));
        EXPECT_EQ(readAll(path), key.keyFileJSON()->toUtf8());
        EXPECT_EQ(backup.isEmpty(), !c.asks);
        if (!backup.isEmpty()) {
            EXPECT_TRUE(backup.startsWith(path + ".replaced-")) << backup.toStdString();
            EXPECT_EQ(readAll(backup), c.present) << "the replaced key is kept";
            EXPECT_EQ(modeOf(backup), 0600u);
        }
    }
}

TEST_F(GosswayKeyStore, exportsRefuseAKeysFolderOthersCanReachAndIgnoreTheUmask)
{
    auto key = *manager.generateKey("k");
    const QString dir = GosswayKeyManager::cliKeysDirectory();
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const mode_t open : {0755, 0710, 0701, 0770}) {
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), open), 0);
        auto r = manager.exportForCLI(key);
        ASSERT_FALSE(r) << std::oct << open;
        EXPECT_EQ(r.error().kind, GosswayKeyError::Kind::fileSystem);
        EXPECT_TRUE(r.error().description().contains("others may open it")) << r.error().description().toStdString();
        EXPECT_TRUE(QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    const mode_t old = ::umask(0277);
    auto path = manager.exportForCLI(key);
    ::umask(old);
    ASSERT_TRUE(path);
    EXPECT_EQ(modeOf(*path), 0600u);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"client-default.private.json"});
}

TEST_F(GosswayKeyStore, exportingWithoutThePrivatePartWritesNothing)
{
    auto key = *manager.generateKey("k");
    ASSERT_TRUE(keychainDelete(KeychainAccount::gosswayKeyPrivate(key.id)));
    auto r = manager.exportForCLI(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GosswayKeyError::invalid("The private key is missing from the login keyring."));
    EXPECT_FALSE(QDir(GosswayKeyManager::cliKeysDirectory()).exists());
}

TEST_F(GosswayKeyStore, importableKeyFilesLeaveOutStoredAndUnreadableOnes)
{
    EXPECT_TRUE(manager.importableCLIKeys().isEmpty());
    auto stored = *manager.generateKey("stored");
    ASSERT_TRUE(manager.exportForCLI(stored));
    const QString dir = GosswayKeyManager::cliKeysDirectory();
    for (const auto &[name, content] : {std::pair<QString, QByteArray>{"zeta", newKeyInfo()["file"].toString().toUtf8()},
                                        {"alpha", newKeyInfo()["file"].toString().toUtf8()},
                                        {"broken", "{\"Private\":\"nope\"}"}}) {
        QFile f(dir + "/" + name + ".private.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QFile(dir + "/notes.txt").open(QIODevice::WriteOnly);
    const auto importable = manager.importableCLIKeys();
    ASSERT_EQ(importable.size(), 2);
    EXPECT_EQ(importable[0].first, "alpha");
    EXPECT_EQ(importable[1].first, "zeta");
    EXPECT_EQ(importable[1].second, dir + "/zeta.private.json");
}

TEST(GosswayKeyRecord, nodeNamesKeepSafeCharactersOnly)
{
    GosswayKey key{QUuid::fromString(QStringLiteral("ABCDEF12-3456-7890-ABCD-EF1234567890")), "Work MacBook", "", false, {}};
    EXPECT_EQ(key.nodeName(), "Work-MacBook");
    key.name = "My Mac (2)";
    EXPECT_EQ(key.nodeName(), "My-Mac--2");
    key.name = QString::fromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80 e\xCC\x81x");
    EXPECT_EQ(key.nodeName(), "caf-----x");
    key.name = "(!)";
    EXPECT_EQ(key.nodeName(), "kestrow-abcdef12");
    key.isDefault = true;
    EXPECT_EQ(key.nodeName(), "client-default");
}

TEST_F(GosswayKeyStore, anUnreadableStoredRecordIsSetAsideAndTheOthersStillLoad)
{
    ASSERT_TRUE(manager.generateKey(QStringLiteral("laptop")));
    const QJsonValue good = defaults->value("gosswayKeys").toArray().first();
    defaults->setValue("gosswayKeys", QJsonArray{QJsonObject{{"id", "x"}}, good});
    GosswayKeyManager reloaded(defaults);
    ASSERT_EQ(reloaded.keys().size(), 1);
    EXPECT_EQ(reloaded.keys().first().name, QStringLiteral("laptop"));
    EXPECT_EQ(defaults->value("gosswayKeys"), QJsonArray{good});
    QJsonValue aside;
    for (const QString &key : defaults->keys())
        if (key.startsWith("gosswayKeys.unreadable-"))
            aside = defaults->value(key);
    EXPECT_EQ(aside, (QJsonArray{QJsonObject{{"id", "x"}}}));
}

} // namespace

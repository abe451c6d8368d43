// Every store that writes its files atomically removes, when it is opened,
// the temporary files a killed write left beside them, and leaves alone a
// fresh one that another process is still writing.
#include "link/app/GosswayKeyManager.h"
#include "link/app/GosswayLog.h"
#include "platform/FolderKeyValueStore.h"
#include "platform/Keychain.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "ssh/client/KnownHostKeys.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

class StoreLeftovers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        saved = {{"XDG_DATA_HOME", qgetenv("XDG_DATA_HOME")}, {"XDG_CONFIG_HOME", qgetenv("XDG_CONFIG_HOME")}};
        qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
        setKeychainBackend(std::make_shared<InMemoryKeychain>());
    }
    void TearDown() override
    {
        setKeychainBackend(nullptr);
        for (const auto &[name, value] : saved) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

    // Writes a cut-off file whose last change lies `age` in the past.
    static bool plant(const QString &path, std::chrono::seconds age)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write("{");
        // Written out first: the write would stamp the file anew.
        return f.flush() && f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-age.count()), QFileDevice::FileModificationTime);
    }

    QTemporaryDir home;
    std::vector<std::pair<const char *, QByteArray>> saved;
};

TEST_F(StoreLeftovers, everyStoreRemovesWhatAKilledWriteLeftWhenItOpensButNotAWriteUnderWay)
{
    struct Case {
        const char *store;
        QString folder;
        QString target; // a file the store writes
        std::function<void()> open;
    };
    const QString data = home.filePath("data");
    const QString config = home.filePath("config");
    auto defaults = UserDefaults::inMemory();
    GosswayKeyManager gossway(defaults);
    auto key = gossway.generateKey("laptop");
    ASSERT_TRUE(key);
    const Case cases[] = {
        {"known host keys", data + "/Kestrow", "known_host_keys.json",
         [&] { ssh::KnownHostKeys pins(data + "/Kestrow/known_host_keys.json"); }},
        {"sync folder", data + "/Kestrow/sync", "v1.server.record",
         [&] { FolderKeyValueStore store(data + "/Kestrow/sync"); }},
        {"gossway log", data + "/Kestrow", "gossway-log.json",
         [&] { GosswayLog log(true, data + "/Kestrow/gossway-log.json"); }},
        {"command-line tool keys", data + "/gossway/keys", "laptop.private.json.replaced-20261218-101010-000",
         [&] { ASSERT_TRUE(gossway.exportForCLI(*key)); }},
        {"autostart entry", config + "/autostart", "kestrow.desktop",
         [&] { ASSERT_TRUE(LoginItem::setOpenAtLogin(true)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.store);
        ASSERT_TRUE(Paths::makePrivateFolder(c.folder));
        const QDir folder(c.folder);
        const QString killed = folder.filePath(c.target + ".tmp-1a2b3c4d");
        const QString writing = folder.filePath(c.target + ".tmp-5e6f7a8b");
        const QString notOurs = folder.filePath(c.target + ".tmp-draft");
        ASSERT_TRUE(plant(killed, std::chrono::minutes(10)));
        ASSERT_TRUE(plant(writing, std::chrono::seconds(0)));
        ASSERT_TRUE(plant(notOurs, std::chrono::minutes(10)));
        c.open();
        EXPECT_FALSE(QFile::exists(killed));
        EXPECT_TRUE(QFile::exists(writing)) << "another process may be writing it";
        EXPECT_TRUE(QFile::exists(notOurs)) << "not a name the writer gives";
    }
}

} // namespace

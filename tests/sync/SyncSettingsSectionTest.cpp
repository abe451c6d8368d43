// The sync settings section on a real X display: what it shows for the
// controller's state and its folder, and that it follows both by itself.
#include "platform/FolderKeyValueStore.h"
#include "platform/UserDefaults.h"
#include "support/AsyncTest.h"
#include "sync/CloudSync.h"
#include "sync/SyncSettingsSection.h"
#include "support/TestOutput.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;
using kestrow::test::waitUntil;

namespace {

class SyncSectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        folder = home.path() + "/Kestrow/sync";
    }

    std::unique_ptr<CloudSync> makeSync(std::shared_ptr<CloudKeyValueStore> store)
    {
        CloudSyncServices services;
        services.hasPrivateKey = [](const QUuid &) -> Result<bool> { return true; };
        services.log = [](const QString &) {};
        services.underTests = false;
        return std::make_unique<CloudSync>(std::move(store), defaults, CloudDevice{"Studio", "Linux"}, services);
    }

    // Saves the section as drawn, for a person to look at.
    static void shoot(QWidget &w, const QString &name)
    {
        const QString path = test::testOutputPath("kestrow-sync-section-" + name + ".png");
        // Let the layout take in the last change before the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.grab().save(path)) << path.toStdString();
    }

    static GosswayKey key(const char *id, char digit)
    {
        GosswayKey k;
        k.id = QUuid::fromString(QLatin1String(id));
        k.name = QStringLiteral("work");
        k.publicKey = QStringLiteral("nodekey:") + QString(64, QChar::fromLatin1(digit));
        k.createdAt = QDateTime::currentDateTimeUtc();
        return k;
    }

    QTemporaryDir home;
    QString folder;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
};

CloudMacRecord computer(const char *id, const QUuid &deviceId)
{
    CloudMacRecord m;
    m.id = QUuid::fromString(QLatin1String(id));
    m.name = QStringLiteral("Studio");
    m.address = QStringLiteral("100.64.0.9");
    m.deviceId = deviceId;
    m.screenSharing = true;
    m.rustDeskPort = 21118;
    m.rustDeskPassword = QStringLiteral("abcdefghij0123456789");
    return m;
}

} // namespace

TEST(SyncSectionStatus, CountsComputersAndThisDevicesKeysInWords)
{
    EXPECT_EQ(SyncSettingsSection::statusText(1, 1), QStringLiteral("1 computer \u00B7 1 key from this device"));
    EXPECT_EQ(SyncSettingsSection::statusText(0, 2), QStringLiteral("0 computers \u00B7 2 keys from this device"));
    EXPECT_EQ(SyncSettingsSection::statusText(0, 0), QStringLiteral("0 computers \u00B7 0 keys from this device"));
}

TEST_F(SyncSectionTest, ShowsWhatIsSharedAndFollowsTheSwitchAndNewSnapshots)
{
    auto store = std::make_shared<FolderKeyValueStore>(folder);
    auto sync = makeSync(store);
    sync->setLocalKeys({key("AAAAAAAA-0000-4000-8000-000000000001", 'a')});
    sync->publishMac(computer("CCCCCCCC-0000-4000-8000-000000000003", sync->deviceId()));
    int opened = 0;
    SyncSettingsSection section(*sync, {{}, [&] { ++opened; }});
    section.resize(560, section.sizeHint().height());
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));

    EXPECT_EQ(section.syncSwitch()->objectName(), "settings.icloud.sync");
    EXPECT_EQ(section.syncSwitch()->text(), "Sync with My Computers");
    EXPECT_TRUE(section.syncSwitch()->isChecked());
    EXPECT_TRUE(section.isSharedRowShown());
    EXPECT_EQ(section.sharedText(), QStringLiteral("1 computer \u00B7 1 key from this device"));
    EXPECT_FALSE(section.isFolderProblemShown());
    EXPECT_TRUE(section.footerText().contains("in the clear")) << section.footerText().toStdString();
    EXPECT_TRUE(section.footerText().contains(folder));
    auto *serverRow = section.findChild<QPushButton *>("settings.icloud.serverMode");
    ASSERT_NE(serverRow, nullptr);
    QTest::mouseClick(serverRow, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    shoot(section, "on");

    // A record that arrives from another computer shows without any action.
    {
        const CloudMacRecord other = computer("DDDDDDDD-0000-4000-8000-000000000004", QUuid::createUuid());
        QFile f(folder + "/" + cloudMacStoreKey(other.id));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(*encodeCloudRecord(other));
    }
    QObject::connect(store.get(), &CloudKeyValueStore::changedExternally, sync.get(), [&] { sync->handleExternalChange(); });
    ASSERT_TRUE(waitUntil([&] { return section.sharedText().startsWith("2 computers"); })) << section.sharedText().toStdString();

    // Off: the shared row goes and Server Mode needs sync; writing the same value again changes nothing.
    section.syncSwitch()->click();
    EXPECT_FALSE(sync->isEnabled());
    EXPECT_FALSE(section.isSharedRowShown());
    EXPECT_EQ(section.serverSummary(), "Needs Sync");
    EXPECT_EQ(defaults->boolValue("iCloudSyncEnabled"), false);
    shoot(section, "off");
    section.syncSwitch()->setChecked(false);
    EXPECT_FALSE(sync->isEnabled());

    section.syncSwitch()->click();
    EXPECT_TRUE(sync->isEnabled());
    EXPECT_TRUE(section.isSharedRowShown());
}

TEST_F(SyncSectionTest, SaysSoWhenTheFolderIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0770), 0);
    auto store = std::make_shared<FolderKeyValueStore>(folder);
    auto sync = makeSync(store);
    SyncSettingsSection section(*sync);
    section.resize(560, section.sizeHint().height());
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    EXPECT_TRUE(section.isFolderProblemShown());
    EXPECT_TRUE(section.folderProblemText().contains("others may open it")) << section.folderProblemText().toStdString();
    shoot(section, "refused");

    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    store->synchronize();
    EXPECT_FALSE(section.isFolderProblemShown());
}

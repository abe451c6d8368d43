#include "connections/AppSettings.h"
#include "connections/SavedConnectionsManager.h"
#include "notify/NotificationSettingsSection.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSession.h"
#include "support/AsyncTest.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

struct CountingWindows final : AgentNotifyWindows {
    mutable int rebuilds = 0;
    std::optional<Front> keyWindow() const override { return std::nullopt; }
    QList<NotifyTab> allTabs() const override
    {
        ++rebuilds;
        return {};
    }
    QList<NotifyTab> latestWindowTabs() const override { return {}; }
    void route(const AgentNotificationPayload &) override {}
};

struct SectionTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{defaults};
    InMemoryUserNotificationCenter centre;
    SavedConnectionsManager store{defaults};
    CountingWindows windows;
    std::unique_ptr<AgentNotifyCoordinator> coordinator;

    void SetUp() override
    {
        setKeychainBackend(std::make_shared<InMemoryKeychain>());
        store.load();
        AgentNotifyCoordinator::Services s;
        s.settings = &settings;
        s.centre = &centre;
        coordinator = std::make_unique<AgentNotifyCoordinator>(s);
        coordinator->setWindows(&windows);
        coordinator->setSavedConnections(&store);
    }
    void TearDown() override { setKeychainBackend(nullptr); }
    SavedConnection add(const QString &name, std::optional<QString> hostId, bool enabled, std::optional<qint64> version)
    {
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = name;
        c.host = name.toLower() + QStringLiteral(".example");
        c.username = QStringLiteral("me");
        c.notifyHostId = std::move(hostId);
        c.notifyEnabled = enabled;
        c.notifyScriptVersion = version;
        EXPECT_TRUE(runTask(store.update(c)));
        return c;
    }
    QStringList captions(const NotificationSettingsSection &section) const
    {
        QStringList out;
        for (QLabel *l : section.rowCaptions())
            out << l->text();
        return out;
    }
};

TEST_F(SectionTest, RowsShowConnectionsWithAStateAndTheirCaptions)
{
    add("Plain", std::nullopt, true, std::nullopt);
    NotificationSettingsSection empty(settings, *coordinator);
    EXPECT_TRUE(empty.rowNames().isEmpty()) << "no relay host id and no status: no row";
    ASSERT_NE(empty.findChild<QCheckBox *>("settings.notify.enabled"), nullptr);

    const auto relay = add("Relay", QStringLiteral("h-1"), true, 3);
    const auto offHost = add("Quiet", QStringLiteral("h-2"), false, std::nullopt);
    NotificationSettingsSection section(settings, *coordinator);
    section.resize(480, 360);
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    EXPECT_EQ(captions(section), (QStringList{"Script v3 not running", "Off"}));
    EXPECT_TRUE(NotificationSettingsSection::isWarning(section.pairedHosts().at(0).status));
    EXPECT_FALSE(NotificationSettingsSection::isWarning(section.pairedHosts().at(1).status));

    EXPECT_EQ(section.rowNames().size(), 2);
    EXPECT_EQ(section.rowNames().at(0)->text(), QStringLiteral("Relay"));
    EXPECT_EQ(section.rowNames().at(1)->text(), offHost.name);
    if (const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty())
        section.grab().save(QDir(dir).filePath(QStringLiteral("notify-settings.png")));

    // A notifier started for the plain connection gives it a row, drawn at once.
    QuorlSession quorl(QuorlClient(nullptr), "host", std::nullopt, std::nullopt, std::nullopt);
    const auto plain = store.connections().at(0);
    coordinator->sessionAdded(NotifyTab{QUuid::createUuid(), plain.id, &quorl, true, true, std::nullopt}, &quorl);
    EXPECT_EQ(captions(section), (QStringList{"Watching (script v0)", "Script v3 not running", "Off"}));
    EXPECT_FALSE(NotificationSettingsSection::isWarning(section.pairedHosts().at(0).status));
}

TEST_F(SectionTest, SwitchesWriteTheSettingsRebuildAndDisableTheLowerOnes)
{
    NotificationSettingsSection section(settings, *coordinator);
    section.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    EXPECT_EQ(windows.rebuilds, 0) << "showing the section rebuilds nothing";
    EXPECT_TRUE(section.enabledSwitch()->isChecked());
    EXPECT_TRUE(section.blockedSwitch()->isEnabled());

    QTest::mouseClick(section.finishedSwitch(), Qt::LeftButton);
    EXPECT_FALSE(settings.agentNotifyFinished());
    EXPECT_EQ(windows.rebuilds, 1);

    QTest::mouseClick(section.enabledSwitch(), Qt::LeftButton);
    EXPECT_FALSE(settings.agentNotifications());
    EXPECT_EQ(windows.rebuilds, 2);
    EXPECT_FALSE(section.blockedSwitch()->isEnabled());
    EXPECT_FALSE(section.finishedSwitch()->isEnabled());
    EXPECT_TRUE(section.blockedSwitch()->isChecked()) << "disabled switches keep their values";
    EXPECT_FALSE(section.finishedSwitch()->isChecked());

    // A change made elsewhere is drawn, and rebuilds nothing.
    settings.setAgentNotifications(true);
    EXPECT_TRUE(section.enabledSwitch()->isChecked());
    EXPECT_TRUE(section.blockedSwitch()->isEnabled());
    EXPECT_EQ(windows.rebuilds, 2);
}

} // namespace

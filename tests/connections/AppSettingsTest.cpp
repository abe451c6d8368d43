#include "connections/AppSettings.h"
#include "connections/BundleInfo.h"
#include "core/BuildInfo.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {
int writes(UserDefaults &defaults, const std::function<void()> &action)
{
    int n = 0;
    auto c = QObject::connect(&defaults, &UserDefaults::valueChanged, [&](const QString &) { ++n; });
    action();
    QObject::disconnect(c);
    return n;
}
} // namespace

TEST(AppSettings, AFreshStoreGivesTheDefaultsAndWritesNothing)
{
    auto defaults = UserDefaults::inMemory();
    int n = writes(*defaults, [&] {
        AppSettings s(defaults);
        QCoreApplication::processEvents();
        EXPECT_EQ(s.fileViewerSizeLimitMB(), 100);
        EXPECT_EQ(s.webPreviewCacheLimitMB(), 200);
        EXPECT_FALSE(s.useMetalRenderer());
        EXPECT_FALSE(s.metalError());
        EXPECT_EQ(s.terminalPaletteDark(), "classic-dark");
        EXPECT_EQ(s.terminalPaletteLight(), "one-half-light");
        EXPECT_TRUE(s.agentNotifications());
        EXPECT_TRUE(s.agentNotifyBlocked());
        EXPECT_TRUE(s.agentNotifyFinished());
        EXPECT_EQ(s.agentSocketPath(), "");
    });
    EXPECT_EQ(n, 0);
}

TEST(AppSettings, StoredLimitsCountOnlyWithinTheirRanges)
{
    struct Row {
        QJsonValue fileViewer;
        int fileViewerExpected;
        QJsonValue webPreview;
        int webPreviewExpected;
    };
    const Row rows[] = {
        {0, 100, 49, 200},
        {1001, 100, 1001, 200},
        {1, 1, 50, 50},
        {1000, 1000, 1000, 1000},
        {12.5, 100, "300", 200},
        {true, 100, 300.0, 300},
    };
    for (const auto &row : rows) {
        auto defaults = UserDefaults::inMemory();
        defaults->setValue("fileViewerSizeLimitMB", row.fileViewer);
        defaults->setValue("webPreviewCacheLimitMB", row.webPreview);
        AppSettings s(defaults);
        EXPECT_EQ(s.fileViewerSizeLimitMB(), 100); // until the event loop runs
        EXPECT_EQ(s.webPreviewCacheLimitMB(), row.webPreviewExpected);
        QCoreApplication::processEvents();
        EXPECT_EQ(s.fileViewerSizeLimitMB(), row.fileViewerExpected);
        EXPECT_EQ(defaults->value("webPreviewCacheLimitMB"), row.webPreview); // nothing written back
    }
}

TEST(AppSettings, StoredSwitchesAndTextsAreRead)
{
    auto defaults = UserDefaults::inMemory();
    defaults->setValue("agentNotifyBlocked", false);
    defaults->setValue("useMetalRenderer", true);
    defaults->setValue("terminalPaletteDark", "dracula");
    defaults->setValue("agentSocketPath", "~/agent.sock");
    AppSettings s(defaults);
    EXPECT_FALSE(s.agentNotifyBlocked());
    EXPECT_TRUE(s.agentNotifyFinished());
    EXPECT_TRUE(s.useMetalRenderer());
    EXPECT_EQ(s.terminalPaletteDark(), "dracula");
    EXPECT_EQ(s.agentSocketPath(), "~/agent.sock");
}

TEST(AppSettings, AssignmentsAreWrittenBackAsTheRulesSay)
{
    auto defaults = UserDefaults::inMemory();
    AppSettings s(defaults);
    QCoreApplication::processEvents();
    EXPECT_EQ(writes(*defaults, [&] { s.setUseMetalRenderer(false); }), 0);
    EXPECT_EQ(writes(*defaults, [&] { s.setTerminalPaletteDark("classic-dark"); }), 1);
    EXPECT_EQ(writes(*defaults, [&] { s.setFileViewerSizeLimitMB(100); }), 1);
    QSignalSpy spy(&s, &AppSettings::agentNotificationsChanged);
    s.setAgentNotifications(false);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(defaults->boolValue("agentNotifications"), false);
    s.setWebPreviewCacheLimitMB(5000); // the setter takes any integer
    EXPECT_EQ(defaults->integerValue("webPreviewCacheLimitMB"), 5000);
}

TEST(AppSettings, ARendererFailureSwitchesItOffAndSwitchingItOnClearsTheFailure)
{
    auto defaults = UserDefaults::inMemory();
    AppSettings s(defaults);
    s.setUseMetalRenderer(true);
    s.reportMetalFailure("no device");
    EXPECT_EQ(s.metalError(), "GPU rendering is unavailable: no device");
    EXPECT_FALSE(s.useMetalRenderer());
    EXPECT_EQ(defaults->boolValue("useMetalRenderer"), false);
    s.setUseMetalRenderer(true);
    EXPECT_FALSE(s.metalError());
    EXPECT_EQ(defaults->boolValue("useMetalRenderer"), true);

    s.setUseMetalRenderer(false);
    EXPECT_EQ(writes(*defaults, [&] { s.reportMetalFailure("again"); }), 0);
    EXPECT_EQ(s.metalError(), "GPU rendering is unavailable: again");
}

TEST(BundleInfo, ReadersFallBackWhenABuildSettingIsEmpty)
{
    EXPECT_EQ(appShortVersion(), QString(BuildInfo::kShortVersion).isEmpty() ? "?" : BuildInfo::kShortVersion);
    EXPECT_EQ(appBundleName(), "Kestrow");
    EXPECT_EQ(appCopyright().has_value(), !QString(BuildInfo::kCopyright).isEmpty());
}

// Screen sharing through Server Mode on a real X display: the controller
// starts the real screen host, publishes its port and password in this
// computer's record, and a viewer built from the protocol layer signs in
// with them. Its clicks reach a real X program only once control is allowed.
#include "ServerModeFakes.h"
#include "screenhost/TestViewer.h"
#include "screenhost/XProbe.h"
#include "servermode/ServerModeConsent.h"
#include "support/AsyncTest.h"

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = MacServerController::State::Kind;

namespace {

TEST(ServerModeScreen, AViewerWatchesWithTheRecordsPasswordAndControlsOnlyWithConsent)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    UserDefaults::resetSharedStoresForTesting();
    XProbe probe;
    ASSERT_TRUE(probe.saw(QStringLiteral("ready")));

    FakeWorld world;
    FakeSync sync;
    MacServerDependencies deps = world.deps();
    const MacServerDependencies live = MacServerDependencies::live();
    deps.startScreenHost = live.startScreenHost;
    deps.screenRecordingAllowed = live.screenRecordingAllowed;
    deps.inputControlAllowed = live.inputControlAllowed; // the app-held consent
    deps.withdrawInputControl = live.withdrawInputControl;
    deps.secureRandom = live.secureRandom;
    MacServerController server(deps, *sync.cloud, UserDefaults::inMemory());
    EXPECT_FALSE(server.inputControlAllowed());
    server.setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return server.state().kind == Kind::on && !server.isStartPending(); }));
    server.setScreenSharing(true);
    ASSERT_TRUE(waitUntil([&] { return server.screenHost() && !server.screenSharingBusy(); }))
        << server.screenSharingError().value_or(QString()).toStdString();

    // The other device takes port and password from the record.
    const auto record = sync.published(*server.serverId());
    ASSERT_TRUE(record && record->screenSharing);
    ASSERT_TRUE(record->rustDeskPort && record->rustDeskPassword);
    TestViewer v;
    ASSERT_TRUE(v.connectTo(int(*record->rustDeskPort)));
    ASSERT_TRUE(v.waitFor([&] { return v.last<RustDesk::Hash>() != nullptr; }));
    v.signIn(*record->rustDeskPassword);
    ASSERT_TRUE(v.waitFor([&] { return v.lastLoginError().has_value(); }));
    ASSERT_EQ(v.lastLoginError(), QString());
    ASSERT_TRUE(v.waitFor([&] { return v.pictures >= 2; }));
    ASSERT_TRUE(waitUntil([&] { return server.screenViewers().size() == 1; }));
    EXPECT_TRUE(world.notes.contains(QStringLiteral("Screen Sharing on: 127.0.0.1:%1").arg(*record->rustDeskPort)));

    // Without consent the click is dropped; with it, the next one lands.
    // The host does not acknowledge input, so a probe answered after the
    // click shows it was handled before consent is granted.
    v.click(101, 202);
    ASSERT_TRUE(v.waitUntilHandled());
    ServerModeConsent::setControlAllowed(true);
    server.refreshPermissions();
    EXPECT_TRUE(server.inputControlAllowed());
    EXPECT_TRUE(world.notes.contains(QStringLiteral("Screen Sharing: control is now allowed")));
    v.click(303, 404);
    EXPECT_TRUE(probe.saw(QStringLiteral("click 1 303 404"))) << probe.lines.join(u'\n').toStdString();
    EXPECT_FALSE(probe.lines.contains(QStringLiteral("click 1 101 202")));

    // Taking control back tells the viewer at once and lets go of what it
    // holds; its clicks are dropped again, and the consent is gone.
    const int permissions = v.count<RustDesk::Misc>();
    server.withdrawControl();
    EXPECT_FALSE(server.inputControlAllowed());
    EXPECT_FALSE(ServerModeConsent::controlAllowed());
    ASSERT_TRUE(v.waitFor([&] {
        if (v.count<RustDesk::Misc>() == permissions)
            return false;
        const auto *p = std::get_if<RustDesk::PermissionInfo>(&v.last<RustDesk::Misc>()->value);
        return p && !p->enabled;
    }));
    v.click(505, 606);
    ASSERT_TRUE(v.waitUntilHandled());
    EXPECT_FALSE(probe.lines.contains(QStringLiteral("click 1 505 606")));

    // Disconnect from the panel ends the session; the list follows.
    server.disconnectViewer(server.screenViewers().first().id);
    ASSERT_TRUE(waitUntil([&] { return server.screenViewers().isEmpty(); }));
    server.setScreenSharing(false);
    EXPECT_FALSE(sync.published(*server.serverId())->rustDeskPassword);
}

TEST(ServerModeScreen, TheControlQuestionSpeaksOfNoPasswordSinceViewersEnterNone)
{
    ServerModeConsent::ask();
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "server.screen.control.consent" && w->isVisible())
                box = qobject_cast<QMessageBox *>(w);
        return box != nullptr;
    }));
    EXPECT_EQ(box->windowTitle(), "Allow Control");
    EXPECT_FALSE(box->informativeText().contains("password", Qt::CaseInsensitive)) << box->informativeText().toStdString();
    EXPECT_TRUE(box->informativeText().contains("your own computers")) << box->informativeText().toStdString();
    box->reject();
}

} // namespace

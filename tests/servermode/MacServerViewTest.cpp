// The Server Mode panel on a real X display, driven like a user would, with
// a screenshot of each state, kestrow-servermode-<state>.png in the tests' output folder.
#include "ServerModeFakes.h"
#include "servermode/MacServerStatus.h"
#include "servermode/MacServerView.h"
#include "servermode/ServerModeConsent.h"
#include "servermode/ServerModeSection.h"
#include "servermode/ServerModeTray.h"
#include "support/AsyncTest.h"
#include "support/TestOutput.h"

#include <QApplication>
#include <QCheckBox>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = MacServerController::State::Kind;

namespace {

class Panel : public ::testing::Test {
protected:
    FakeWorld world;
    FakeSync sync;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<MacServerController> server;
    std::unique_ptr<MacServerView> view;

    void SetUp() override
    {
        qputenv("XDG_CONFIG_HOME", QByteArray(dir.path().toUtf8()));
        server = std::make_unique<MacServerController>(world.deps(), *sync.cloud, defaults);
        view = std::make_unique<MacServerView>(true, nullptr, server.get(), sync.cloud.get());
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override { view.reset(); }

    // The part on screen by that name (rows being replaced linger hidden
    // until their deferred delete).
    template <class W>
    W *part(const QString &name, QWidget *in = nullptr) const
    {
        for (W *w : (in ? in : view.get())->findChildren<W *>(name)) {
            if (w->isVisible())
                return w;
        }
        W *w = (in ? in : view.get())->findChild<W *>(name);
        EXPECT_TRUE(w) << name.toStdString();
        return w;
    }
    bool shown(const QString &name) const
    {
        for (QWidget *w : view->findChildren<QWidget *>(name))
            if (w->isVisible())
                return true;
        return false;
    }
    QString text(const QString &name) const { return part<QLabel>(name)->text(); }
    void shoot(const char *state)
    {
        QApplication::processEvents();
        view->grab().save(test::testOutputPath(QStringLiteral("kestrow-servermode-%1.png").arg(QLatin1String(state))));
    }
    void click(QAbstractButton *b)
    {
        ASSERT_TRUE(b->isVisible() && b->isEnabled()) << b->objectName().toStdString();
        // A check box takes clicks on its box and label, at its left.
        const QPoint at = qobject_cast<QCheckBox *>(b) ? QPoint(8, b->height() / 2) : b->rect().center();
        QTest::mouseClick(b, Qt::LeftButton, {}, at);
    }
    void turnOn()
    {
        click(part<QCheckBox>(QStringLiteral("server.toggle")));
        ASSERT_TRUE(waitUntil([&] { return server->state().kind == Kind::on && !server->isStartPending(); }));
    }

    QTemporaryDir dir;
};

TEST_F(Panel, OffAndWithoutSync)
{
    EXPECT_FALSE(view->isSectionShown(QStringLiteral("server.section.login")));
    EXPECT_FALSE(part<QWidget>(QStringLiteral("server.status"))->isVisible());
    EXPECT_TRUE(part<QCheckBox>(QStringLiteral("server.toggle"))->isEnabled());
    EXPECT_TRUE(text(QStringLiteral("server.devices.empty")).startsWith(QStringLiteral("No devices yet.")));
    shoot("off");
    sync.cloud->setEnabled(false);
    EXPECT_FALSE(part<QCheckBox>(QStringLiteral("server.toggle"))->isEnabled());
    shoot("sync-off");
}

TEST_F(Panel, OnWithDevicesBlockedKeysAndViewers)
{
    sync.shareKey(nodeKey('a'), QStringLiteral("Laptop"));
    sync.shareKey(nodeKey('b'), QStringLiteral("Tablet"));
    sync.shareKey(nodeKey('c'), QStringLiteral("Old phone"));
    sync.blockKey(nodeKey('c'));
    turnOn();
    EXPECT_EQ(view->statusTextShown(), QStringLiteral("On \u00B7 2 devices allowed"));
    EXPECT_EQ(text(QStringLiteral("server.address")), *server->address());
    EXPECT_EQ(text(QStringLiteral("server.remoteLogin")), QStringLiteral("On"));
    EXPECT_TRUE(view->isSectionShown(QStringLiteral("server.section.blocked")));
    // The blocked key is listed under Blocked only.
    EXPECT_FALSE(shown(QStringLiteral("server.device.") + nodeKey('c')));
    EXPECT_TRUE(shown(QStringLiteral("server.blocked.") + nodeKey('c')));

    // A connected client shows its badge.
    GosswayServerStatus::Client client;
    client.publicKey = nodeKey('a');
    client.activeConns = 1;
    world.server->statusValue->clients = {client};
    server->checkStatus();

    click(part<QCheckBox>(QStringLiteral("server.screenSharing")));
    ASSERT_TRUE(waitUntil([&] { return server->screenHost() && !server->screenSharingBusy(); }));
    ScreenViewer v;
    v.id = QUuid::createUuid();
    v.name = QStringLiteral("Laptop");
    v.platform = QStringLiteral("Linux");
    v.width = 1600;
    v.height = 1000;
    v.since = QDateTime::currentDateTime();
    world.lastScreenConfig->onEvent(ScreenHostEvent::joined(v));
    EXPECT_EQ(text(QStringLiteral("server.status")), QStringLiteral("On \u00B7 2 devices allowed \u00B7 screen: 1 watching"));
    QApplication::processEvents();
    shoot("on");

    // Disconnect asks the host to end that viewer.
    const QString id = v.id.toString(QUuid::WithoutBraces).toUpper();
    click(part<QPushButton>(QStringLiteral("server.screen.viewer.") + id + QStringLiteral(".disconnect")));
    EXPECT_EQ(world.screenHost->disconnected, QList<QUuid>({v.id}));

    // Allow… grants control; the host hears of it.
    EXPECT_FALSE(shown(QStringLiteral("server.screen.control.withdraw")));
    const int asked = world.controlRequests;
    click(part<QPushButton>(QStringLiteral("server.screen.control.allow")));
    EXPECT_EQ(world.controlRequests, asked + 1);
    world.controlAllowed = true; // the user said yes
    server->refreshPermissions();
    EXPECT_EQ(world.screenHost->controlAllowed, std::optional<bool>(true));
    EXPECT_EQ(text(QStringLiteral("server.screen.control.value")), QStringLiteral("Allowed"));
    EXPECT_FALSE(shown(QStringLiteral("server.screen.control.allow")));

    // Take Back Control ends it where it was given, for the host at once.
    click(part<QPushButton>(QStringLiteral("server.screen.control.withdraw")));
    EXPECT_FALSE(world.controlAllowed);
    EXPECT_EQ(world.screenHost->controlAllowed, std::optional<bool>(false));
    EXPECT_EQ(text(QStringLiteral("server.screen.control.value")), QStringLiteral("View only"));
    EXPECT_TRUE(shown(QStringLiteral("server.screen.control.allow")));
    EXPECT_FALSE(shown(QStringLiteral("server.screen.control.withdraw")));
}

// The tray offers Take Back Control while viewers are connected and may
// control this computer, and only then.
TEST_F(Panel, TheTrayTakesControlBackWhileViewersAreConnected)
{
    world.controlAllowed = true;
    turnOn();
    click(part<QCheckBox>(QStringLiteral("server.screenSharing")));
    ASSERT_TRUE(waitUntil([&] { return server->screenHost() && !server->screenSharingBusy(); }));
    ServerModeTray tray([] {}, [] {});
    tray.follow(server.get());
    QAction *withdraw = tray.menu()->findChild<QAction *>(QStringLiteral("server.tray.withdrawControl"));
    ASSERT_TRUE(withdraw);
    EXPECT_FALSE(withdraw->isVisible()) << "nobody is watching";

    ScreenViewer v;
    v.id = QUuid::createUuid();
    v.name = QStringLiteral("Laptop");
    v.since = QDateTime::currentDateTime();
    world.lastScreenConfig->onEvent(ScreenHostEvent::joined(v));
    ASSERT_TRUE(waitUntil([&] { return server->screenViewers().size() == 1; }));
    EXPECT_TRUE(withdraw->isVisible());
    withdraw->trigger();
    EXPECT_FALSE(world.controlAllowed);
    EXPECT_EQ(world.screenHost->controlAllowed, std::optional<bool>(false));
    EXPECT_FALSE(withdraw->isVisible()) << "nothing left to take back";
    EXPECT_EQ(text(QStringLiteral("server.screen.control.value")), QStringLiteral("View only"));
}

TEST_F(Panel, BlockingAKeyAsksFirstThenTakesItOut)
{
    sync.shareKey(nodeKey('a'), QStringLiteral("Laptop"));
    turnOn();
    auto *row = part<QWidget>(QStringLiteral("server.device.") + nodeKey('a'));
    click(part<QPushButton>(QStringLiteral("server.device.block"), row));
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = view->findChild<QMessageBox *>(QStringLiteral("server.block.confirm"))); }));
    EXPECT_EQ(box->text(), QStringLiteral("Block \u201CLaptop \u00B7 key\u201D?"));
    shoot("block-confirm");
    click(box->findChild<QPushButton *>(QStringLiteral("server.block.confirm.block")));
    ASSERT_TRUE(waitUntil([&] { return server->appliedAllowed().isEmpty(); }));
    EXPECT_TRUE(world.server->allowed.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("server.blocked.") + nodeKey('a')); }));
    // Unblock lets it back in.
    click(part<QPushButton>(QStringLiteral("server.blocked.unblock"),
                            part<QWidget>(QStringLiteral("server.blocked.") + nodeKey('a'))));
    ASSERT_TRUE(waitUntil([&] { return server->appliedAllowed() == QStringList({nodeKey('a')}); }));
}

TEST_F(Panel, FailedAndSshServerOff)
{
    world.keyringLocked = true;
    click(part<QCheckBox>(QStringLiteral("server.toggle")));
    ASSERT_TRUE(waitUntil([&] { return server->state().kind == Kind::failed; }));
    EXPECT_EQ(view->statusTextShown(), QStringLiteral("Couldn't start: The keyring is locked. Unlock it and try again."));
    EXPECT_EQ(MacServerStatus::of(*server).statusLevel(true), 2);
    shoot("failed");

    world.keyringLocked = false;
    world.remoteLogin = false;
    ASSERT_TRUE(waitUntil([&] { return server->state().kind == Kind::on && !server->isStartPending(); }));
    EXPECT_EQ(view->statusTextShown(), QStringLiteral("On \u00B7 the SSH server is off"));
    EXPECT_TRUE(part<QLabel>(QStringLiteral("server.remoteLogin.help"))->isVisible());
    EXPECT_TRUE(text(QStringLiteral("server.remoteLogin.help")).contains(QStringLiteral("sudo systemctl enable --now ssh")));
    shoot("ssh-off");
}

TEST(ServerModeStatus, TextsAndLevels)
{
    using S = MacServerController::State;
    struct Row {
        S state;
        bool enabled;
        std::optional<bool> remoteLogin;
        int allowed, viewers;
        bool sync;
        const char *summary;
        int level;
    };
    const Row rows[] = {
        {S::off(), true, {}, 0, 0, true, "Starting\u2026", 0},
        {S::off(), false, {}, 0, 0, true, "Off", 0},
        {S::starting(), true, {}, 0, 0, true, "Starting\u2026", 0},
        {S::on(), true, true, 1, 0, true, "On \u00B7 1 device allowed", 3},
        {S::on(), true, true, 2, 0, true, "On \u00B7 2 devices allowed", 3},
        {S::on(), true, {}, 0, 0, true, "On \u00B7 no devices yet", 0},
        {S::on(), true, false, 3, 0, true, "On \u00B7 the SSH server is off", 1},
        {S::on(), true, true, 3, 2, true, "On \u00B7 3 devices allowed \u00B7 screen: 2 watching", 3},
        {S::failed(QStringLiteral("The server stopped.")), true, {}, 0, 0, true, "Couldn't start: The server stopped.", 2},
        {S::on(), true, true, 3, 0, false, "Needs Sync with My Computers", 0},
    };
    for (const Row &r : rows) {
        const MacServerStatus s{r.state, r.enabled, r.remoteLogin, r.allowed, r.viewers};
        EXPECT_EQ(s.summary(r.sync), QString::fromUtf8(r.summary));
        EXPECT_EQ(s.statusLevel(r.sync), r.level) << r.summary;
    }
    EXPECT_EQ(shortKey(QStringLiteral("nodekey:") + QString(16, u'a')), QStringLiteral("nodekey:") + QString(16, u'a'));
    EXPECT_EQ(shortKey(QStringLiteral("nodekey:0123456789") + QString(50, u'a') + QStringLiteral("bcdef")),
              QStringLiteral("nodekey:012345\u2026bcdef"));
}

} // namespace

// Return, Enter, Escape or Space in the question never hand over the mouse
// and keyboard; only a click on Allow does.
TEST(ControlConsent, OnlyAClickOnAllowGrantsControl)
{
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QByteArray(dir.path().toUtf8()));
    UserDefaults::resetSharedStoresForTesting();
    auto settle = qScopeGuard([] { UserDefaults::resetSharedStoresForTesting(); });
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto askAndAnswer = [&](const std::function<void(QMessageBox *)> &answer) {
        bool answered = false;
        ServerModeConsent::ask([&] { answered = true; }, &window);
        auto *box = window.findChild<QMessageBox *>(QStringLiteral("server.screen.control.consent"));
        EXPECT_TRUE(box);
        if (!box)
            return false;
        EXPECT_TRUE(QTest::qWaitForWindowActive(box));
        answer(box);
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return answered;
    };
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space}) {
        SCOPED_TRACE(int(key));
        ASSERT_TRUE(askAndAnswer([&](QMessageBox *box) { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, key); }));
        EXPECT_FALSE(ServerModeConsent::controlAllowed());
    }
    ASSERT_TRUE(askAndAnswer([](QMessageBox *box) {
        QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("server.screen.control.consent.allow")),
                          Qt::LeftButton);
    }));
    EXPECT_TRUE(ServerModeConsent::controlAllowed());
}

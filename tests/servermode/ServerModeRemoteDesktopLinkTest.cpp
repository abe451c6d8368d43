// The remote desktop of one of the user's computers through the link, in
// network namespaces: computer A runs Server Mode in front of the real
// OpenSSH server with screen sharing on, the live screen host serving this
// test's X display from inside A. Device B opens A from its connection list;
// our SSH session reaches A's sshd through a tunnel in B, and the session's
// remote desktop signs in with the password from A's record and watches A's
// screen. B's clicks reach A's desktop (the X probe) only once A's user
// allows control. Skipped unless run as root with `ip netns`, sshd and an X
// display.
#include "ServerModeLinkLab.h"
#include "SessionInNamespace.h"
#include "connections/SavedConnectionsManager.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/Keychain.h"
#include "remotedesktop/Pointer.h"
#include "remotedesktop/client/RemoteDesktopClientModel.h"
#include "remotedesktop/client/RemoteDesktopScreen.h"
#include "servermode/MyMacConnect.h"
#include "screenhost/XPointer.h"
#include "screenhost/XProbe.h"
#include "servermode/ServerModeConsent.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"

#include <QCoroFuture>
#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;
using gossway::test::BridgeLab;
using gossway::test::LogLines;
using Phase = RemoteDesktopClientModel::Phase;

namespace {

std::vector<RustDesk::MouseEvent> leftClick(int x, int y)
{
    return {RustDesk::MouseEvent{pointerMask(PointerType::move, PointerButton::none), x, y, {}},
            RustDesk::MouseEvent{pointerMask(PointerType::down, PointerButton::left), x, y, {}},
            RustDesk::MouseEvent{pointerMask(PointerType::up, PointerButton::left), x, y, {}}};
}

class RemoteDesktopOverTheLink : public ServerModeLinkLab {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X display";
        // The consent and B's key store live in the standard folders.
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            qputenv(name, QByteArray(home.path().toUtf8() + '/' + name));
        UserDefaults::resetSharedStoresForTesting();
        ServerModeLinkLab::SetUp();
        if (IsSkipped())
            return;
        setKeychainBackend(keychain);
    }
    void TearDown() override
    {
        ServerModeLinkLab::TearDown();
        setKeychainBackend(nullptr);
    }

    // B's session services: tunnels and the SSH client's socket in B, the
    // app's remote desktop client, A's record from B's sync.
    SSHSession::Services sessionServices()
    {
        SSHSession::Services s;
        s.tunnelLog = [lines = sessionLines](qint64 handle, const QString &line) {
            QMutexLocker lock(&lines->lock);
            lines->text << QStringLiteral("%1 %2").arg(handle).arg(line);
        };
        s.log = [log = s.tunnelLog](const QString &line) { log(0, line); };
        s = sessionServicesIn(*lab->lab, lab->lab->b, std::move(s));
        s.probeCache = std::make_shared<StrangerProbeCache>();
        s.hostKeys = std::make_shared<ssh::KnownHostKeys>(home.filePath(QStringLiteral("known_host_keys.json")));
        s.defaults = defaultsB;
        s.macRecord = [sync = syncB.get()](const QUuid &id) { return sync->snapshot().macRecord(id); };
        s.makeRemoteDesktop = [this](RemoteDesktopModel::Setup setup) -> std::unique_ptr<RemoteDesktopModel> {
            RemoteDesktopClientModel::Services services;
            services.keychain = keychain;
            services.defaults = defaultsB;
            services.computerName = [] { return QStringLiteral("laptop"); };
            return std::make_unique<RemoteDesktopClientModel>(std::move(setup), services);
        };
        return s;
    }
    std::string sessionLog() const
    {
        QMutexLocker lock(&sessionLines->lock);
        return sessionLines->text.join(u'\n').toStdString();
    }

    QTemporaryDir home;
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<UserDefaults> defaultsB = UserDefaults::inMemory();
    // Tunnels stop on the thread pool, so their last lines may come late:
    // the lines outlive the fixture.
    struct Lines {
        QMutex lock;
        QStringList text;
    };
    std::shared_ptr<Lines> sessionLines = std::make_shared<Lines>();
};

TEST_F(RemoteDesktopOverTheLink, BWatchesAsScreenThroughTheLinkAndItsClicksLandOnlyWithAsConsent)
{
    XProbe probe;
    ASSERT_TRUE(probe.saw(QStringLiteral("ready")));
    ASSERT_FALSE(ServerModeConsent::controlAllowed());

    // B's link key, shared through sync before A starts.
    auto key = GosswayKeyManager::shared().importKey(QStringLiteral("travel"), QString::fromStdString(bKey.text()));
    ASSERT_TRUE(key) << key.error().description().toStdString();
    syncB->publishLocalKeys({keyRecord(key->publicKey, syncB->deviceId())});
    deliver();

    // A: Server Mode with the live screen host and the app-held consent.
    MacServerDependencies deps = depsInA();
    const MacServerDependencies live = MacServerDependencies::live();
    deps.startScreenHost = live.startScreenHost;
    deps.screenRecordingAllowed = live.screenRecordingAllowed;
    deps.inputControlAllowed = live.inputControlAllowed;
    deps.secureRandom = live.secureRandom;
    deps.username = [user = lab->host->user()] { return user; };
    startServerModeInA(deps);
    EXPECT_FALSE(server->inputControlAllowed());
    {
        // The host binds its listener on the main thread as it starts, so
        // the main thread is A's meanwhile: A's sshd forwards there.
        const auto inA = lab->lab->enter(lab->lab->a);
        server->setScreenSharing(true);
        ASSERT_TRUE(waitUntil([&] { return server->screenHost() && !server->screenSharingBusy(); }))
            << server->screenSharingError().value_or(QString()).toStdString();
    }
    deliver();
    const auto record = recordSeenByB();
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->serving && record->screenSharing);
    ASSERT_TRUE(record->rustDeskPort && record->rustDeskPassword);
    EXPECT_EQ(record->rustDeskPort, std::optional<qint64>(*server->screenHostPort()));

    // B opens A from its list. The first time the sheet asks for the login;
    // the user gives A's user's password and saves, and A opens.
    SavedConnectionsManager storeB(defaultsB);
    ASSERT_TRUE(waitUntil([&] { return storeB.isLoaded(); }));
    storeB.cloudMac = [sync = syncB.get()](const QUuid &id) { return sync->snapshot().macRecord(id); };
    SSHKeyManager sshKeys(defaultsB);
    ConnectionListServices listServices;
    listServices.savedConnections = &storeB;
    listServices.keyManager = &sshKeys;
    listServices.gosswayKeys = &GosswayKeyManager::shared();
    listServices.cloud = syncB.get();
    listServices.defaults = defaultsB;
    listServices.myMacs = std::make_shared<MyMacConnect>(nullptr, syncB.get());
    std::optional<std::pair<SSHConnectionInfo, SavedConnection>> opened;
    listServices.openSession = [&](const SSHConnectionInfo &info, const SavedConnection &saved) {
        opened.emplace(info, saved);
    };
    ConnectionListModel list(listServices);
    std::optional<SavedConnection> draft;
    QObject::connect(&list, &ConnectionListModel::sheetRequested,
                     [&](std::optional<SavedConnection> d, std::optional<SavedConnection>) { draft = d; });
    ASSERT_TRUE(myMacRow(list));
    list.connectMyMac(*myMacRow(list));
    ASSERT_TRUE(draft);
    ASSERT_FALSE(runTask(storeB.add(*draft, lab->host->password())).passwordError);
    list.connectMyMac(*myMacRow(list));
    ASSERT_TRUE(opened);
    const SSHConnectionInfo &info = opened->first;
    EXPECT_EQ(info.host, record->address);
    EXPECT_EQ(info.username, lab->host->user());
    ASSERT_TRUE(info.myMac);
    EXPECT_TRUE(info.myMac->keyAllowed);
    EXPECT_TRUE(info.myMac->screenSharing);
    EXPECT_EQ(info.myMac->rustDeskPort, record->rustDeskPort);
    EXPECT_EQ(info.myMac->rustDeskPassword, record->rustDeskPassword);

    // Our SSH session through the link, then its remote desktop.
    SSHSession session(sessionServices());
    (void)session.connect(info);
    ASSERT_TRUE(waitUntil([&] { return session.isConnected() || session.error(); }, 90s)) << sessionLog();
    ASSERT_TRUE(session.isConnected()) << session.error().value_or(QString()).toStdString() << "\n"
                                       << sessionLog() << "\n" << LogLines::get().dump();
    ASSERT_TRUE(session.tunnelLease());
    EXPECT_TRUE(session.screenSharingAvailable());
    auto *model = dynamic_cast<RemoteDesktopClientModel *>(session.remoteDesktopModel());
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->provisioned());
    model->setVisible(true);
    ASSERT_TRUE(waitUntil([&] {
        const Phase::Kind k = model->phase().kind;
        return k == Phase::Kind::streaming || k == Phase::Kind::failed || k == Phase::Kind::password;
    }));
    ASSERT_EQ(model->phase().kind, Phase::Kind::streaming)
        << "phase " << int(model->phase().kind) << ", problem " << int(model->phase().problem.kind);

    // Pictures of A's whole screen, live: the probe's top half changes colour.
    const QSize screen = QGuiApplication::primaryScreen()->size();
    ASSERT_TRUE(waitUntil([&] { return model->showsPicture() && model->renderer().shownFrames() >= 2; }));
    EXPECT_EQ(model->renderer().lastFrame().size(), screen);
    const QPoint top(screen.width() / 2, screen.height() / 4);
    const QRgb first = model->renderer().lastFrame().pixel(top);
    EXPECT_TRUE(waitUntil([&] { return model->renderer().lastFrame().pixel(top) != first; }));
    if (const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty())
        model->renderer().lastFrame().save(QDir(dir).filePath(QStringLiteral("servermode-remote-desktop-link.png")));
    // A lists B's remote desktop as its viewer.
    ASSERT_TRUE(waitUntil([&] { return server->screenViewers().size() == 1; }));
    EXPECT_TRUE(world.notes.contains(QStringLiteral("Screen Sharing: “Kestrow · laptop” connected (H.264 %1×%2)")
                                         .arg(screen.width())
                                         .arg(screen.height())))
        << world.notes.join(u'\n').toStdString();

    // Without consent A tells B that it only watches, and B sends no input.
    ASSERT_TRUE(waitUntil([&] { return !model->keyboardAllowed(); }));
    EXPECT_FALSE(model->canSendInput());
    model->sendMouse(leftClick(101, 202));
    // A viewer that clicks all the same is not obeyed. An echo asked for
    // after the click comes back once A has handled it (one connection is
    // handled in order); its send time, an hour back, marks it.
    for (const RustDesk::MouseEvent &e : leftClick(111, 222))
        model->connection()->send(RustDesk::Message(e));
    constexpr qint64 hourMs = 3600 * 1000;
    bool echoed = false;
    const QMetaObject::Connection watch = QObject::connect(model, &RemoteDesktopClientModel::changed, [&] {
        echoed = echoed || model->roundTripMs().value_or(0) >= hourMs;
    });
    model->connection()->send(RustDesk::Message(RustDesk::TestDelay{QDateTime::currentMSecsSinceEpoch() - hourMs, true, 0, 0}));
    ASSERT_TRUE(waitUntil([&] { return echoed; }));
    QObject::disconnect(watch);

    // A's user allows control: B hears of it and its click lands in place.
    ServerModeConsent::setControlAllowed(true);
    server->refreshPermissions();
    EXPECT_TRUE(server->inputControlAllowed());
    ASSERT_TRUE(waitUntil([&] { return model->canSendInput(); }));
    model->sendMouse(leftClick(303, 404));
    EXPECT_TRUE(probe.saw(QStringLiteral("click 1 303 404"))) << probe.lines.join(u'\n').toStdString();
    EXPECT_FALSE(probe.lines.contains(QStringLiteral("click 1 101 202")));
    EXPECT_FALSE(probe.lines.contains(QStringLiteral("click 1 111 222")));

    // B closing its remote desktop ends A's viewer.
    model->stop();
    ASSERT_TRUE(waitUntil([&] { return server->screenViewers().isEmpty(); }));
    EXPECT_TRUE(std::any_of(world.notes.begin(), world.notes.end(), [](const QString &note) {
        return note.startsWith(QStringLiteral("Screen Sharing: “Kestrow · laptop” disconnected"));
    })) << world.notes.join(u'\n').toStdString();
    runTask(session.disconnect());
}

// A private Xvfb of a given size standing in for A's screen. While it
// lives, DISPLAY and XAUTHORITY name it, so the screen host and the X probe
// started meanwhile use it; this process's own windows stay on the test's
// display, which Qt opened at start.
struct HostScreen {
    QTemporaryDir dir;
    QProcess server;
    QString display;
    QByteArray viewerDisplay = qgetenv("DISPLAY"), viewerAuth = qgetenv("XAUTHORITY");

    explicit HostScreen(QSize size)
    {
        const QString auth = dir.filePath(QStringLiteral("auth"));
        QProcess mcookie;
        mcookie.start(QStringLiteral("mcookie"), {});
        mcookie.waitForFinished();
        const QString cookie = QString::fromLatin1(mcookie.readAllStandardOutput().trimmed());
        QProcess::execute(QStringLiteral("xauth"), {QStringLiteral("-q"), QStringLiteral("-f"), auth, QStringLiteral("add"),
                                                   QStringLiteral(":0"), QStringLiteral("."), cookie});
        server.start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-auth"), auth,
                      QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                      QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height())});
        if (!server.waitForStarted() || !QTest::qWaitFor([&] { return server.canReadLine(); }, 20000))
            return;
        display = QStringLiteral(":") + QString::fromLatin1(server.readLine().trimmed());
        QProcess::execute(QStringLiteral("xauth"), {QStringLiteral("-q"), QStringLiteral("-f"), auth, QStringLiteral("add"),
                                                   display, QStringLiteral("."), cookie});
        qputenv("DISPLAY", display.toLatin1());
        qputenv("XAUTHORITY", auth.toLocal8Bit());
    }
    ~HostScreen()
    {
        qputenv("DISPLAY", viewerDisplay);
        qputenv("XAUTHORITY", viewerAuth);
        server.kill();
        server.waitForFinished(5000);
    }
    bool ready() const { return !display.isEmpty(); }

    // Moves the pointer of the viewer's display (the test's) and clicks
    // there, as a person at B would, through the X server.
    bool clickOnViewer(QPoint nativeGlobal) const
    {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(viewerDisplay));
        env.insert(QStringLiteral("XAUTHORITY"), QString::fromLocal8Bit(viewerAuth));
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                  QString::number(nativeGlobal.x()), QString::number(nativeGlobal.y()),
                                                  QStringLiteral("click"), QStringLiteral("1")});
        return xdotool.waitForFinished(20000) && xdotool.exitCode() == 0;
    }
};

// A's screen at two sizes, B's window at two sizes: a click at each corner
// and the centre of the picture, made through B's X server on the app's own
// remote desktop screen, lands on A's X server within a pixel of the same
// place of A's screen. Run by hand with QT_SCALE_FACTOR=1.6 and
// KESTROW_XVFB_SCREEN=3000x2000x24 it checks a scaled viewer too.
class PointerOverTheLink : public RemoteDesktopOverTheLink, public ::testing::WithParamInterface<QSize> {};

TEST_P(PointerOverTheLink, ClicksAtThePicturesCornersAndCentreLandAtTheSamePlacesOfAsScreen)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdotool";
    const QSize hostSize = GetParam();
    HostScreen aScreen(hostSize);
    ASSERT_TRUE(aScreen.ready()) << aScreen.server.readAllStandardError().toStdString();
    XProbe probe;
    ASSERT_TRUE(probe.saw(QStringLiteral("ready"))) << probe.process.readAllStandardError().toStdString();
    const QByteArray aDisplay = aScreen.display.toLatin1();

    auto key = GosswayKeyManager::shared().importKey(QStringLiteral("travel"), QString::fromStdString(bKey.text()));
    ASSERT_TRUE(key) << key.error().description().toStdString();
    syncB->publishLocalKeys({keyRecord(key->publicKey, syncB->deviceId())});
    deliver();

    // A allows control before its viewers come.
    ServerModeConsent::setControlAllowed(true);
    MacServerDependencies deps = depsInA();
    const MacServerDependencies live = MacServerDependencies::live();
    deps.startScreenHost = live.startScreenHost;
    deps.screenRecordingAllowed = live.screenRecordingAllowed;
    deps.inputControlAllowed = live.inputControlAllowed;
    deps.secureRandom = live.secureRandom;
    deps.username = [user = lab->host->user()] { return user; };
    startServerModeInA(deps);
    {
        const auto inA = lab->lab->enter(lab->lab->a);
        server->setScreenSharing(true);
        ASSERT_TRUE(waitUntil([&] { return server->screenHost() && !server->screenSharingBusy(); }))
            << server->screenSharingError().value_or(QString()).toStdString();
    }
    deliver();

    // B opens A from its list, as the connection list does.
    SavedConnectionsManager storeB(defaultsB);
    ASSERT_TRUE(waitUntil([&] { return storeB.isLoaded(); }));
    storeB.cloudMac = [sync = syncB.get()](const QUuid &id) { return sync->snapshot().macRecord(id); };
    SSHKeyManager sshKeys(defaultsB);
    ConnectionListServices listServices;
    listServices.savedConnections = &storeB;
    listServices.keyManager = &sshKeys;
    listServices.gosswayKeys = &GosswayKeyManager::shared();
    listServices.cloud = syncB.get();
    listServices.defaults = defaultsB;
    listServices.myMacs = std::make_shared<MyMacConnect>(nullptr, syncB.get());
    std::optional<SSHConnectionInfo> opened;
    listServices.openSession = [&](const SSHConnectionInfo &info, const SavedConnection &) { opened = info; };
    ConnectionListModel list(listServices);
    std::optional<SavedConnection> draft;
    QObject::connect(&list, &ConnectionListModel::sheetRequested,
                     [&](std::optional<SavedConnection> d, std::optional<SavedConnection>) { draft = d; });
    ASSERT_TRUE(myMacRow(list));
    list.connectMyMac(*myMacRow(list));
    ASSERT_TRUE(draft);
    ASSERT_FALSE(runTask(storeB.add(*draft, lab->host->password())).passwordError);
    list.connectMyMac(*myMacRow(list));
    ASSERT_TRUE(opened);

    SSHSession session(sessionServices());
    (void)session.connect(*opened);
    ASSERT_TRUE(waitUntil([&] { return session.isConnected() || session.error(); }, 90s)) << sessionLog();
    ASSERT_TRUE(session.isConnected()) << session.error().value_or(QString()).toStdString();
    auto *model = dynamic_cast<RemoteDesktopClientModel *>(session.remoteDesktopModel());
    ASSERT_NE(model, nullptr);

    // The session's remote desktop screen in a window of B, as a tab shows it.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *screen = new RemoteDesktopScreen(model, [] {}, nullptr, &window);
    layout->addWidget(screen);
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(waitUntil([&] {
        return model->phase().kind == Phase::Kind::streaming && model->showsPicture() && model->canSendInput()
               && screen->canvas() && screen->canvas()->isVisible();
    })) << "phase " << int(model->phase().kind);
    ASSERT_TRUE(model->peer());
    const auto shown = model->peer()->selectedRect();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size(), QSizeF(hostSize)) << "the display A announces";

    const std::vector<QSize> windowSizes{QSize(900, 600), QSize(1400, 900)};
    for (const QSize &windowSize : windowSizes) {
        window.resize(windowSize);
        RemoteDesktopCanvas *canvas = screen->canvas();
        ASSERT_TRUE(waitUntil([&] { return window.size() == windowSize && canvas->isVisible(); }));
        QTest::qWait(50); // the layout settles
        const QRectF picture = aspectFitRect(hostSize.width(), hostSize.height(), QRectF(canvas->rect()));
        const double dpr = window.windowHandle()->devicePixelRatio();
        const QPointF origin = canvas->mapToGlobal(QPointF(0, 0));
        // One pixel of A; at a fractional scale (QT_SCALE_FACTOR=1.6) the
        // window's place is rounded to whole pixels of B's screen as well.
        const double tolerance = 1.0 + (dpr == 1.0 ? 0.0 : hostSize.width() / (picture.width() * dpr));
        // The first and last native pixels inside the picture, and its centre.
        const double left = std::ceil((origin.x() + picture.left()) * dpr);
        const double top = std::ceil((origin.y() + picture.top()) * dpr);
        const double right = std::ceil((origin.x() + picture.right()) * dpr) - 1;
        const double bottom = std::ceil((origin.y() + picture.bottom()) * dpr) - 1;
        const double midX = std::round((origin.x() + picture.center().x()) * dpr);
        const double midY = std::round((origin.y() + picture.center().y()) * dpr);
        const struct {
            const char *name;
            QPoint native;
        } spots[] = {{"top left", QPoint(int(left), int(top))},
                     {"top right", QPoint(int(right), int(top))},
                     {"bottom left", QPoint(int(left), int(bottom))},
                     {"bottom right", QPoint(int(right), int(bottom))},
                     {"centre", QPoint(int(midX), int(midY))}};
        for (const auto &spot : spots) {
            const std::string where = std::string(spot.name) + " of a " + std::to_string(windowSize.width()) + "x"
                                      + std::to_string(windowSize.height()) + " window, host "
                                      + std::to_string(hostSize.width()) + "x" + std::to_string(hostSize.height());
            // Where that spot is on A's screen.
            const QPointF local = QPointF(spot.native) / dpr - origin;
            const QPointF expected((local.x() - picture.left()) / picture.width() * hostSize.width(),
                                   (local.y() - picture.top()) / picture.height() * hostSize.height());
            const qsizetype before = probe.lines.size();
            ASSERT_TRUE(aScreen.clickOnViewer(spot.native)) << where;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    for (qsizetype i = before; i < probe.lines.size(); ++i)
                        if (probe.lines[i].startsWith(QStringLiteral("click 1 ")))
                            return true;
                    return false;
                },
                20000))
                << where << ": no click reached A";
            QPoint landed;
            for (qsizetype i = before; i < probe.lines.size(); ++i)
                if (const auto m = QRegularExpression(QStringLiteral("^click 1 (\\d+) (\\d+)$")).match(probe.lines[i]);
                    m.hasMatch()) {
                    landed = QPoint(m.captured(1).toInt(), m.captured(2).toInt());
                    break;
                }
            EXPECT_LE(std::abs(landed.x() - expected.x()), tolerance)
                << where << ": landed at " << landed.x() << "," << landed.y() << ", expected " << expected.x() << ","
                << expected.y();
            EXPECT_LE(std::abs(landed.y() - expected.y()), tolerance)
                << where << ": landed at " << landed.x() << "," << landed.y() << ", expected " << expected.x() << ","
                << expected.y();
            // A's own pointer is there too.
            const auto pointer = queryXPointer(aDisplay.constData());
            ASSERT_TRUE(pointer);
            EXPECT_EQ(QPoint(pointer->x, pointer->y), landed) << where;
        }
    }
    window.hide();
    model->stop();
    runTask(session.disconnect());
}

INSTANTIATE_TEST_SUITE_P(HostScreens, PointerOverTheLink, ::testing::Values(QSize(1440, 900), QSize(1024, 768)),
                         [](const ::testing::TestParamInfo<QSize> &info) {
                             return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

} // namespace

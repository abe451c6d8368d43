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
#include "servermode/MyMacConnect.h"
#include "screenhost/XProbe.h"
#include "servermode/ServerModeConsent.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"

#include <QCoroFuture>
#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QScreen>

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
    ASSERT_FALSE(storeB.add(*draft, lab->host->password()).passwordError);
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

} // namespace

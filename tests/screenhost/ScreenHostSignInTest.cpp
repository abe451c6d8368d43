// The host over real loopback connections with a substitute environment and a
// clock the test moves: sign-in refusals, lockouts, the global guard under a
// flood of viewer ids, the connection limits and password changes.
#include "FakeEnvironment.h"
#include "TestViewer.h"
#include "screenhost/ScreenCursor.h"
#include "screenhost/ScreenHost.h"

#include <arpa/inet.h>
#include <QTcpServer>
#include <atomic>
#include <unistd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <QTemporaryDir>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <thread>

using namespace kestrow;
using namespace kestrow::test;

namespace {

const QString kPassword = QStringLiteral("Right-Password-7");

struct HostFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<ScreenHostEvent> events;
    std::shared_ptr<ScreenHost> host;

    explicit HostFixture(std::function<void(ScreenHostEnvironment &)> adjust = {})
    {
        ScreenHostConfiguration c;
        c.password = kPassword;
        c.macName = QStringLiteral("test-computer");
        c.username = QStringLiteral("tester");
        c.onEvent = [this](const ScreenHostEvent &e) { events.push_back(e); };
        ScreenHostEnvironment e = fakeEnvironment(clock, sink);
        // Stands in for the accounts of this computer: a connection from
        // 127.0.0.N comes from account N, and account 1 is the owner's.
        e.peerOf = [](qintptr fd) {
            sockaddr_in a{};
            socklen_t n = sizeof a;
            getpeername(int(fd), reinterpret_cast<sockaddr *>(&a), &n);
            const int account = int(ntohl(a.sin_addr.s_addr) & 0xff);
            return ScreenHostPeer{QStringLiteral("uid:%1").arg(account), account == 1};
        };
        e.limits.partialFrame = 0.3;
        if (adjust)
            adjust(e);
        auto started = ScreenHost::start(c, std::move(e));
        EXPECT_TRUE(started.has_value());
        host = *started;
    }
    ~HostFixture()
    {
        if (host)
            host->stop(ScreenHostReason::sharingTurnedOff);
    }
    int count(ScreenHostEvent::Kind k) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.kind == k; }));
    }
    // A viewer from one of this computer's accounts (1: the owner's).
    std::unique_ptr<TestViewer> viewer(int account = 1)
    {
        auto v = std::make_unique<TestViewer>();
        EXPECT_TRUE(v->connectTo(host->port(), QHostAddress(QStringLiteral("127.0.0.%1").arg(account))));
        EXPECT_TRUE(v->waitFor([&] { return v->last<RustDesk::Hash>() != nullptr || v->lastLoginError(); }));
        return v;
    }
    // Signs in and waits for the answer; the answer's error, or "" for success.
    QString attempt(TestViewer &v, const QString &password, const QString &myId)
    {
        const int before = v.count<RustDesk::LoginResponse>();
        v.signIn(password, myId);
        EXPECT_TRUE(v.waitFor([&] { return v.count<RustDesk::LoginResponse>() > before; }));
        return v.lastLoginError().value_or(QStringLiteral("<none>"));
    }
};

bool closed(TestViewer &v)
{
    return v.waitFor([&] { return v.socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
}

} // namespace

TEST(ScreenHostSignIn, WrongPasswordsAreRefusedThenTheViewerIsLockedOutUntilTheMinutePasses)
{
    HostFixture f;
    auto v = f.viewer(2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.attempt(*v, QStringLiteral("nope"), QStringLiteral("phone")), QStringLiteral("Wrong Password"));
    EXPECT_EQ(v->socket.state(), QAbstractSocket::ConnectedState) << "a wrong password leaves the sign-in open";
    EXPECT_TRUE(v->waitFor([&] { return f.count(ScreenHostEvent::Kind::wrongPassword) == 3; }));
    EXPECT_EQ(f.count(ScreenHostEvent::Kind::rateLimited), 0);

    // The fifth wrong password within the minute locks this viewer out.
    EXPECT_EQ(f.attempt(*v, QStringLiteral("nope"), QStringLiteral("phone")), QStringLiteral("Wrong Password"));
    EXPECT_EQ(f.attempt(*v, QStringLiteral("nope"), QStringLiteral("phone")), QStringLiteral("Wrong Password"));
    EXPECT_TRUE(v->waitFor([&] { return f.count(ScreenHostEvent::Kind::rateLimited) == 1; }));
    EXPECT_EQ(f.events.back().text, std::optional<QString>(QStringLiteral("phone")));

    // Even the right password is refused while the lockout holds.
    EXPECT_EQ(f.attempt(*v, kPassword, QStringLiteral("phone")), QStringLiteral("Too many wrong passwords. Try again in a minute."));
    EXPECT_TRUE(closed(*v));
    // (Each connection is made after the clock moved: its own sign-in time starts then.)
    f.clock->advance(59.9);
    auto again = f.viewer(2);
    EXPECT_EQ(f.attempt(*again, kPassword, QStringLiteral("phone")), QStringLiteral("Too many wrong passwords. Try again in a minute."));
    // A viewer id is the client's to choose: a fresh one from the same
    // account is held all the same.
    auto renamed = f.viewer(2);
    EXPECT_EQ(f.attempt(*renamed, kPassword, QStringLiteral("fresh-id-1")),
              QStringLiteral("Too many wrong passwords. Try again in a minute."));

    // Another account, and the owner's, are not held by this lockout.
    auto other = f.viewer(3);
    EXPECT_EQ(f.attempt(*other, kPassword, QStringLiteral("tablet")), QString());
    auto owner = f.viewer(1);
    EXPECT_EQ(f.attempt(*owner, kPassword, QStringLiteral("phone")), QString());

    // From the instant the minute has passed, the right password gets in.
    f.clock->advance(0.1);
    auto later = f.viewer(2);
    EXPECT_EQ(f.attempt(*later, kPassword, QStringLiteral("phone")), QString());
    EXPECT_TRUE(later->waitFor([&] { return later->videoFrames > 0; }));
}

TEST(ScreenHostSignIn, AFloodFromManyAccountsLocksEveryoneOutButTheOwner)
{
    HostFixture f;
    QStringList answers;
    for (int i = 0; i < 100; ++i) {
        auto v = f.viewer(2 + i / 3); // three guesses per account: no account's own limit is reached
        answers << f.attempt(*v, QStringLiteral("guess-%1").arg(i), QStringLiteral("bot-%1").arg(i));
        v->socket.abort();
        f.clock->advance(0.1);
    }
    // Thirty failures from thirty ids within the minute lock everyone out.
    EXPECT_EQ(answers.mid(0, 30), QStringList(30, QStringLiteral("Wrong Password")));
    EXPECT_EQ(answers.mid(30), QStringList(70, QStringLiteral("Too many wrong passwords. Try again in a minute.")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.count(ScreenHostEvent::Kind::wrongPassword) == 30; }, 10000));
    ASSERT_EQ(f.count(ScreenHostEvent::Kind::rateLimited), 1);
    auto limited = std::find_if(f.events.begin(), f.events.end(), [](const auto &e) { return e.kind == ScreenHostEvent::Kind::rateLimited; });
    EXPECT_EQ(limited->text, std::nullopt) << "a lockout of everyone names nobody";

    // A viewer never seen before, with the right password, is held too;
    // the owner's own devices are not.
    auto fresh = f.viewer(200);
    EXPECT_EQ(f.attempt(*fresh, kPassword, QStringLiteral("my-laptop")), QStringLiteral("Too many wrong passwords. Try again in a minute."));
    auto owner = f.viewer(1);
    EXPECT_EQ(f.attempt(*owner, kPassword, QStringLiteral("my-laptop")), QString());
    f.clock->advance(60);
    auto after = f.viewer(200);
    EXPECT_EQ(f.attempt(*after, kPassword, QStringLiteral("my-laptop")), QString());
}

TEST(ScreenHostSignIn, OthersFillingTheSignInPlacesLeaveTheOwnersFree)
{
    HostFixture f;
    const QString busy = QStringLiteral("This computer is busy sharing its screen. Try again.");
    std::vector<std::unique_ptr<TestViewer>> waiting;
    for (int i = 0; i < ScreenHost::kMaxSigningIn - ScreenHost::kOwnerSigningIn; ++i)
        waiting.push_back(f.viewer(2 + i));
    auto seventh = f.viewer(9);
    EXPECT_TRUE(seventh->waitFor([&] { return seventh->lastLoginError().has_value(); }));
    EXPECT_EQ(seventh->lastLoginError(), busy);
    EXPECT_TRUE(closed(*seventh));

    // The owner's devices still find their two places.
    auto mine = f.viewer(1);
    auto mineToo = f.viewer(1);
    auto third = f.viewer(1);
    EXPECT_TRUE(third->waitFor([&] { return third->lastLoginError().has_value(); }));
    EXPECT_EQ(third->lastLoginError(), busy) << "eight sign-ins at most";
    EXPECT_EQ(f.attempt(*mine, kPassword, QStringLiteral("laptop")), QString());

    // Once one is streaming, a new connection is taken.
    EXPECT_EQ(f.attempt(*waiting[0], kPassword, QStringLiteral("a")), QString());
    auto next = f.viewer(10);
    EXPECT_EQ(f.attempt(*next, kPassword, QStringLiteral("b")), QString());
}

// Half a sign-in frame keeps no place: it is dropped once its time is up,
// while a connection that has sent whole frames keeps signing in.
TEST(ScreenHostSignIn, AHalfSentSignInFrameIsDroppedSoon)
{
    HostFixture f;
    auto half = f.viewer(2);
    QByteArray header;
    ASSERT_TRUE(RustDesk::appendFrameHeader(header, 200));
    half->socket.write(header + QByteArray(20, 'x'));
    half->socket.flush();
    auto whole = f.viewer(3);
    EXPECT_EQ(f.attempt(*whole, QStringLiteral("nope"), QStringLiteral("w")), QStringLiteral("Wrong Password"));
    EXPECT_TRUE(closed(*half));
    EXPECT_EQ(whole->socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(f.attempt(*whole, kPassword, QStringLiteral("w")), QString());
}

// Without a stand-in the kernel names the account: this test's own
// connections come from the account the host runs as, the owner's.
TEST(ScreenHostSignIn, TheKernelNamesTheOwnersAccount)
{
    TestViewer client;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    client.socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(server.waitForNewConnection(10000));
    QTcpSocket *accepted = server.nextPendingConnection();
    ASSERT_TRUE(accepted);
    const ScreenHostPeer peer = screenHostPeerOf(accepted->socketDescriptor());
    EXPECT_EQ(peer.key, QStringLiteral("uid:%1").arg(getuid()));
    EXPECT_TRUE(peer.owner);
}

namespace {
sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}
} // namespace

TEST(ScreenHostSignIn, TheOwnerIsFoundAtTheEndOfASocketTableOfThirtyThousandLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tcp"));
    QFile table(path);
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    table.write("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
    auto row = [](int n, quint16 from, quint16 to, uint uid) {
        return QStringLiteral("%1: 0100007F:%2 0100007F:%3 06 00000000:00000000 03:00000ABC 00000000  %4        0 0 3 0000000000000000\n")
            .arg(n, 4)
            .arg(from, 4, 16, QLatin1Char('0'))
            .arg(to, 4, 16, QLatin1Char('0'))
            .arg(uid, 5)
            .toUpper()
            .toLatin1();
    };
    for (int n = 0; n < 30000; ++n)
        table.write(row(n, quint16(20000 + n % 30000), 5900, 1001));
    table.write(row(30000, 0xBEEF, 0x1717, 4242));
    table.close();

    EXPECT_EQ(tcpSocketOwner(path, loopbackAddress(0xBEEF), loopbackAddress(0x1717)), 4242u);
    EXPECT_EQ(tcpSocketOwner(path, loopbackAddress(0xBEEF), loopbackAddress(0x1718)), std::nullopt);
    EXPECT_EQ(tcpSocketOwner(dir.filePath(QStringLiteral("missing")), loopbackAddress(1), loopbackAddress(2)),
              std::nullopt);
}

// The kernel's own table, grown past what a read that trusts Qt's end of file
// sees, in a network namespace of this test's own so no other test meets it.
TEST(ScreenHostSignIn, TheKernelNamesTheOwnerAlsoWhenTheSocketTableIsLong)
{
    std::optional<ScreenHostPeer> peer;
    QString skipped;
    std::thread inNamespace([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = QStringLiteral("no network namespace: %1").arg(errno);
            return;
        }
        // Bring the namespace's loopback up.
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        const bool up = ::ioctl(control, SIOCSIFFLAGS, &lo) == 0;
        ::close(control);
        if (!up) {
            skipped = QStringLiteral("loopback could not be brought up");
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        ::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(server, 128);
        ::getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
        auto connection = [&](int &client) {
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                return -1;
            return ::accept(server, nullptr, nullptr);
        };
        // Closed connections linger in the table (TIME_WAIT), as another
        // account can make them.
        for (int n = 0; n < 9000; ++n) {
            int client = -1;
            const int accepted = connection(client);
            ::close(client);
            if (accepted >= 0)
                ::close(accepted);
        }
        int client = -1;
        const int accepted = connection(client);
        if (accepted >= 0)
            peer = screenHostPeerOf(accepted);
        ::close(client);
        ::close(accepted);
        ::close(server);
    });
    inNamespace.join();
    if (!skipped.isEmpty())
        GTEST_SKIP() << skipped.toStdString();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->key, QStringLiteral("uid:%1").arg(getuid()));
    EXPECT_TRUE(peer->owner);
}

TEST(ScreenHostSignIn, ANewPasswordEndsWatchingViewersAndTheOldOneIsRefusedUncounted)
{
    HostFixture f;
    auto watching = f.viewer();
    EXPECT_EQ(f.attempt(*watching, kPassword, QStringLiteral("a")), QString());
    auto signingIn = f.viewer();
    f.host->setPassword(QStringLiteral("New-Password-8"));
    EXPECT_TRUE(watching->waitFor([&] {
        const auto *m = watching->last<RustDesk::Misc>();
        return m && std::holds_alternative<RustDesk::CloseReason>(m->value);
    }));
    EXPECT_EQ(std::get<RustDesk::CloseReason>(watching->last<RustDesk::Misc>()->value).text,
              QStringLiteral("This computer's screen sharing settings changed."));
    EXPECT_TRUE(closed(*watching));

    EXPECT_EQ(f.attempt(*signingIn, kPassword, QStringLiteral("b")), QStringLiteral("Wrong Password"));
    EXPECT_EQ(f.attempt(*signingIn, QStringLiteral("New-Password-8"), QStringLiteral("b")), QString());
    EXPECT_EQ(f.count(ScreenHostEvent::Kind::wrongPassword), 0) << "the previous password is not counted";
}

TEST(ScreenHostSignIn, AViewerThatSendsGarbageIsDroppedAndAFifthViewerIsRefused)
{
    HostFixture f;
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(f.viewer());
        EXPECT_EQ(f.attempt(*viewers.back(), kPassword, QStringLiteral("v%1").arg(i)), QString());
    }
    auto fifth = f.viewer();
    EXPECT_EQ(f.attempt(*fifth, kPassword, QStringLiteral("v9")), QStringLiteral("This computer is already showing its screen to 4 devices."));
    // The same viewer coming back replaces its older connection.
    auto back = f.viewer();
    EXPECT_EQ(f.attempt(*back, kPassword, QStringLiteral("v0")), QString());
    EXPECT_TRUE(closed(*viewers[0]));

    auto bad = f.viewer();
    bad->socket.write(QByteArray::fromHex("ffffffff"));
    EXPECT_TRUE(closed(*bad));
}

// Viewers that connect while control is being taken back must not keep it:
// each round connects four viewers and takes control back at once, then
// every viewer that signs in must be told it only watches.
TEST(ScreenHostSignIn, AViewerConnectingWhileControlIsTakenBackNeverKeepsIt)
{
    HostFixture f;
    constexpr int kRounds = 150, kPerRound = ScreenHost::kMaxViewers;
    int misses = 0, tries = 0;
    auto all = [](std::vector<std::unique_ptr<TestViewer>> &viewers, auto pred) {
        return QTest::qWaitFor([&] { return std::all_of(viewers.begin(), viewers.end(), [&](auto &v) { return pred(*v); }); },
                               20000);
    };
    for (int round = 0; round < kRounds; ++round) {
        f.host->setControlAllowed(true);
        std::vector<std::unique_ptr<TestViewer>> viewers;
        for (int i = 0; i < kPerRound; ++i) {
            viewers.push_back(std::make_unique<TestViewer>());
            viewers.back()->socket.connectToHost(QHostAddress::LocalHost, quint16(f.host->port()));
        }
        // Vary the moment of the change against the listener's accepts.
        for (std::atomic<int> spin = 0; spin < (round % 16) * 2000; ++spin) {
        }
        f.host->setControlAllowed(false);
        ASSERT_TRUE(all(viewers, [](TestViewer &v) { return v.last<RustDesk::Hash>() != nullptr; })) << "round " << round;
        for (int i = 0; i < kPerRound; ++i)
            viewers[size_t(i)]->signIn(kPassword, QStringLiteral("race-%1").arg(i), uint64_t(i + 1));
        ASSERT_TRUE(all(viewers, [](TestViewer &v) { return v.lastLoginError().has_value(); }));
        // A permission change is sent right behind the sign-in's answer; a
        // probe answered after both shows that nothing more is coming.
        for (auto &v : viewers)
            v->send(RustDesk::Message(RustDesk::TestDelay{round + 1, true, 0, 0}));
        ASSERT_TRUE(all(viewers, [&](TestViewer &v) {
            return std::any_of(v.received.begin(), v.received.end(), [&](const RustDesk::Message &m) {
                const auto *t = m.get<RustDesk::TestDelay>();
                return t && t->fromClient && t->time == round + 1;
            });
        }));
        for (auto &v : viewers) {
            ASSERT_EQ(v->lastLoginError(), QString());
            bool watchOnly = false;
            for (const auto &m : v->received)
                if (const auto *misc = m.get<RustDesk::Misc>())
                    if (const auto *p = std::get_if<RustDesk::PermissionInfo>(&misc->value); p && p->permission == 0)
                        watchOnly = !p->enabled;
            misses += !watchOnly;
            ++tries;
        }
        for (auto &v : viewers)
            v->socket.abort();
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.host->sessionCount() == 0; }, 10000)) << "round " << round;
    }
    EXPECT_EQ(misses, 0) << misses << " of " << tries << " viewers kept control after it was taken back";
}

// The pointer monitor's fallback reaches a watching viewer's capture: the
// pointer is drawn into the picture while it lasts, and the viewer is given
// the hidden shape instead of one it would draw over the picture.
TEST(ScreenHostSignIn, PointerFallbackSwitchesTheCaptureToDrawThePointer)
{
    double now = 0;
    std::mutex clockLock;
    auto clock = [&] {
        std::lock_guard g(clockLock);
        return now;
    };
    auto monitor = ScreenPointerMonitor::make(nullptr, clock);
    auto captures = std::make_shared<CaptureLog>();
    HostFixture f([&](ScreenHostEnvironment &e) {
        e.pointer = monitor;
        e.makeFrameSource = [captures] { return std::make_unique<SolidCapture>(captures); };
    });
    auto v = f.viewer(1);
    ASSERT_EQ(f.attempt(*v, kPassword, QStringLiteral("laptop")), QString());
    ASSERT_TRUE(v->waitFor([&] { return !captures->get().empty(); }));
    EXPECT_EQ(captures->get(), std::vector<bool>{false});

    // No shape for over two seconds: fallback.
    monitor->sampled({QPointF(3, 4), nullptr});
    {
        std::lock_guard g(clockLock);
        now = 2.5;
    }
    monitor->sampled({QPointF(3, 4), nullptr});
    ASSERT_TRUE(v->waitFor([&] { return captures->get() == std::vector<bool>{false, true}; }));
    EXPECT_TRUE(v->waitFor([&] {
        const auto *c = v->last<RustDesk::CursorData>();
        return c && c->id == ScreenCursorShape::hidden().id;
    })) << "the viewer draws no pointer of its own meanwhile";

    // A shape again: the picture goes back to leaving the pointer out.
    auto raster = std::make_shared<ScreenCursorRaster>();
    raster->width = raster->height = 1;
    raster->premultiplied = QByteArray::fromHex("ffffffff");
    raster->serial = 7;
    monitor->sampled({QPointF(3, 4), raster});
    ASSERT_TRUE(v->waitFor([&] { return captures->get() == std::vector<bool>{false, true, false}; }));
}

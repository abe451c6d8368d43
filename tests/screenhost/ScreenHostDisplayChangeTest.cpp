// A display change reaches connected viewers. Xvfb cannot change its size
// through RandR, so this test starts its own TigerVNC X server (Xvnc), which
// can, and resizes it with `xrandr -s`.
#include "TestViewer.h"
#include "screenhost/ScreenHost.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// A private Xvnc display with a cookie; DISPLAY and XAUTHORITY of this
// process point at it while it lives.
struct XvncServer {
    QTemporaryDir dir;
    QProcess server;
    QString display;
    QByteArray oldDisplay = qgetenv("DISPLAY"), oldAuth = qgetenv("XAUTHORITY");

    bool start()
    {
        const QString xvnc = QStandardPaths::findExecutable(QStringLiteral("Xvnc"));
        if (xvnc.isEmpty())
            return false;
        const QString auth = dir.filePath(QStringLiteral("auth"));
        QFile(auth).open(QIODevice::WriteOnly); // xauth then adds to it quietly
        QProcess mcookie;
        mcookie.start(QStringLiteral("mcookie"), {});
        mcookie.waitForFinished();
        const QString cookie = QString::fromLatin1(mcookie.readAllStandardOutput()).trimmed();
        QProcess::execute(QStringLiteral("xauth"), {QStringLiteral("-q"), QStringLiteral("-f"), auth, QStringLiteral("add"),
                                                    QStringLiteral(":0"), QStringLiteral("."), cookie});
        server.start(xvnc, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-auth"), auth,
                            QStringLiteral("-geometry"), QStringLiteral("1600x1000"), QStringLiteral("-depth"), QStringLiteral("24"),
                            QStringLiteral("-SecurityTypes"), QStringLiteral("None"), QStringLiteral("-rfbport"), QStringLiteral("-1"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server.waitForStarted(10000))
            return false;
        if (!QTest::qWaitFor([&] { return server.canReadLine(); }, 20000))
            return false;
        display = QStringLiteral(":") + QString::fromLatin1(server.readLine()).trimmed();
        QProcess::execute(QStringLiteral("xauth"), {QStringLiteral("-q"), QStringLiteral("-f"), auth, QStringLiteral("add"),
                                                    display, QStringLiteral("."), cookie});
        qputenv("DISPLAY", display.toLatin1());
        qputenv("XAUTHORITY", auth.toLocal8Bit());
        return true;
    }
    ~XvncServer()
    {
        server.terminate();
        server.waitForFinished(5000);
        qputenv("DISPLAY", oldDisplay);
        qputenv("XAUTHORITY", oldAuth);
    }
};

} // namespace

TEST(ScreenHostDisplayChange, ResizingTheScreenIsSeenByAWatchingViewer)
{
    XvncServer x;
    if (!x.start())
        GTEST_SKIP() << "Xvnc (tigervnc-standalone-server) is not available";
    ScreenHostConfiguration c;
    c.password = QStringLiteral("pw-for-display-change");
    c.macName = QStringLiteral("box");
    c.username = QStringLiteral("me");
    auto host = ScreenHost::start(c, ScreenHostEnvironment::live());
    ASSERT_TRUE(host);

    TestViewer v;
    ASSERT_TRUE(v.connectTo((*host)->port()));
    ASSERT_TRUE(v.waitFor([&] { return v.last<RustDesk::Hash>() != nullptr; }));
    v.signIn(c.password);
    ASSERT_TRUE(v.waitFor([&] { return v.pictures >= 1; }));
    EXPECT_EQ(v.lastPicture.size(), QSize(1600, 1000));

    ASSERT_EQ(QProcess::execute(QStringLiteral("xrandr"), {QStringLiteral("-s"), QStringLiteral("1280x800")}), 0);
    ASSERT_TRUE(v.waitFor([&] { return v.last<RustDesk::PeerInfo>() != nullptr; }));
    const auto *peer = v.last<RustDesk::PeerInfo>();
    ASSERT_EQ(peer->displays.size(), 1u);
    EXPECT_EQ(peer->displays[0].width, 1280);
    EXPECT_EQ(peer->displays[0].height, 800);
    ASSERT_TRUE(v.waitFor([&] {
        const auto *m = v.last<RustDesk::Misc>();
        return m && std::holds_alternative<RustDesk::SwitchDisplay>(m->value);
    }));
    EXPECT_EQ(std::get<RustDesk::SwitchDisplay>(v.last<RustDesk::Misc>()->value).width, 1280);
    // The video starts again at the new size.
    EXPECT_TRUE(v.waitFor([&] { return v.lastPicture.size() == QSize(1280, 800); }));
    (*host)->stop(ScreenHostReason::sharingTurnedOff);
}

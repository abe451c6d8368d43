#include "app/KestrowApp.h"
#include "app/MacWindowRegistry.h"
#include "platform/UserDefaults.h"
#include "settings/AppIcon.h"
#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Stand-in services that write down every call, from any thread.
struct Recorder {
    QMutex mutex;
    QStringList steps;
    QThread *pruneThread = nullptr;
    bool serverModeEnabled = false;

    void note(const QString &step)
    {
        QMutexLocker lock(&mutex);
        steps.append(step);
    }
    QStringList taken()
    {
        QMutexLocker lock(&mutex);
        return steps;
    }

    StartupServices services(bool underTests, std::shared_ptr<UserDefaults> defaults)
    {
        StartupServices s;
        s.touchAgentNotifyCoordinator = [this] { note("notifyCoordinator"); };
        s.touchGosswaySetUp = [this] { note("gosswaySetUp"); };
        s.gosswaySetVerbose = [this](int v) { note(QStringLiteral("gosswayVerbose %1").arg(v)); };
        s.startCloudSync = [this] { note("cloudSync.start"); };
        s.touchServerController = [this] { note("serverController"); };
        s.serverModeEnabled = [this] { return serverModeEnabled; };
        s.startServerMode = [this] { note("serverMode.start"); };
        s.stopServerMode = [this](bool republish, const QString &reason) {
            note(QStringLiteral("serverMode.stop %1 %2").arg(republish).arg(reason));
        };
        s.removeUpdateLeftovers = [this] { note("update.removeLeftovers"); };
        s.startUpdateChecker = [this] { note("updateChecker.start"); };
        s.checkUpdateIfDue = [this] { note("updateChecker.checkIfDue"); };
        s.pruneFileViewerCache = [this](const QSet<QString> &live) {
            QMutexLocker lock(&mutex);
            pruneThread = QThread::currentThread();
            steps.append(QStringLiteral("fileViewerCache.prune %1").arg(live.size()));
        };
        s.gosswayShutdown = [this] { note("gossway.shutdown"); };
        s.isRunningUnderTests = underTests;
        s.defaults = std::move(defaults);
        return s;
    }
};

class Startup : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    MacWindowRegistry registry{UserDefaults::inMemory()};
    Recorder recorder;

    QStringList startAndWaitForPrune(bool underTests)
    {
        KestrowApp app(recorder.services(underTests, defaults), &registry);
        EXPECT_TRUE(waitUntil([&] { return recorder.taken().size() >= 8; }));
        QThreadPool::globalInstance()->waitForDone();
        return recorder.taken();
    }
};

} // namespace

TEST_F(Startup, BringsTheServicesUpInOrderWithTheCachePurgeOffTheMainThread)
{
    recorder.serverModeEnabled = true;
    const QStringList steps = startAndWaitForPrune(false);
    EXPECT_EQ(steps, (QStringList{"notifyCoordinator", "gosswaySetUp", "gosswayVerbose 0", "cloudSync.start",
                                  "serverController", "serverMode.start", "update.removeLeftovers",
                                  "updateChecker.start", "fileViewerCache.prune 0"}));
    EXPECT_NE(recorder.pruneThread, QThread::currentThread());
}

TEST_F(Startup, QueuesTheCachePurgeBehindWorkAlreadyWaitingForThePool)
{
    // Qt's raster engine fills large paths on the global pool's threads and
    // waits for them; the start-up's icon is drawn so before the pool is held.
    (void)appIcon();
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->waitForDone();
    pool->setMaxThreadCount(1);
    // The pool's one thread is held; a user's job waits in the queue.
    QSemaphore release;
    pool->start([&release] { release.acquire(); });
    pool->start([this] { recorder.note("userJob"); });
    {
        KestrowApp app(recorder.services(true, defaults), &registry);
        release.release();
        EXPECT_TRUE(waitUntil([&] { return recorder.taken().contains("fileViewerCache.prune 0"); }));
    }
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
    const QStringList steps = recorder.taken();
    EXPECT_LT(steps.indexOf("userJob"), steps.indexOf("fileViewerCache.prune 0")) << steps.join(", ").toStdString();
}

TEST_F(Startup, LeavesServerModeOffUnderTheTestHarnessEvenWhenEnabled)
{
    recorder.serverModeEnabled = true;
    EXPECT_FALSE(startAndWaitForPrune(true).contains("serverMode.start"));
}

TEST_F(Startup, LeavesServerModeOffWhenTheUserHasItOff)
{
    EXPECT_FALSE(startAndWaitForPrune(false).contains("serverMode.start"));
}

TEST_F(Startup, PassesTheStoredLinkVerbosity)
{
    defaults->setValue(QStringLiteral("gosswayVerbose"), true);
    EXPECT_TRUE(startAndWaitForPrune(false).contains("gosswayVerbose 1"));
}

TEST_F(Startup, StopsServerModeThenShutsTheLinkLibraryDownOnceWhenQuitting)
{
    KestrowApp app(recorder.services(false, defaults), &registry);
    QThreadPool::globalInstance()->waitForDone();
    app.willTerminate();
    app.willTerminate();
    const QStringList steps = recorder.taken();
    const QStringList tail = steps.mid(steps.size() - 2);
    EXPECT_EQ(tail, (QStringList{"serverMode.stop 1 appQuit", "gossway.shutdown"}));
    EXPECT_EQ(steps.count("gossway.shutdown"), 1);
}


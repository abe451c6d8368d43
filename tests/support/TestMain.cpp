// GoogleTest entry for every test binary: a QApplication on Qt's offscreen
// platform (unless a test run sets another), so models, timers, coroutines and
// widgets all have their event loop.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>

namespace {

// Under LeakSanitizer, work that a test's last objects leave behind (replies
// that worker threads post once a connection closes, a host command still
// running, deferred deletes) runs before the process ends, as the
// application's event loop would run it; otherwise the coroutines waiting on
// it show up as leaks. Other builds check no leaks and skip the wait.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSettleIdleMs = 300;
#else
constexpr int kSettleIdleMs = 0;
#endif

void settleUntilIdle()
{
    if (kSettleIdleMs == 0)
        return;
    auto *dispatcher = QAbstractEventDispatcher::instance();
    QDeadlineTimer deadline(10 * kSettleIdleMs);
    QDeadlineTimer idle(kSettleIdleMs);
    while (!idle.hasExpired() && !deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (dispatcher && dispatcher->processEvents(QEventLoop::AllEvents))
            idle.setRemainingTime(kSettleIdleMs);
        else
            QThread::msleep(5);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Every test process gets an empty home of its own: login shells then
    // start without the machine's profile scripts (slow, and racing each other
    // when tests run in parallel), and no test sees or touches the real one.
    QTemporaryDir home;
    if (home.isValid())
        qputenv("HOME", home.path().toLocal8Bit());
    // What the application reads to know it runs under the test runner.
    qputenv("KESTROW_UNDER_TEST", "1");
    // Drawing tests measure glyphs: they draw with the fonts the test
    // environment names, not whichever the machine prefers.
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE"))
        qputenv("FONTCONFIG_FILE", KESTROW_TEST_FONTCONFIG);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    settleUntilIdle();
    return result;
}

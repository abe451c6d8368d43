// GoogleTest entry for every test binary: a QApplication on Qt's offscreen
// platform (unless a test run sets another), so models, timers, coroutines and
// widgets all have their event loop.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Every test process gets an empty home of its own: login shells then
    // start without the machine's profile scripts (slow, and racing each other
    // when tests run in parallel), and no test sees or touches the real one.
    QTemporaryDir home;
    if (home.isValid())
        qputenv("HOME", home.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

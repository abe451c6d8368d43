// GoogleTest entry for every test binary: a QApplication on Qt's offscreen
// platform (unless a test run sets another), so models, timers, coroutines and
// widgets all have their event loop.
#include <QApplication>
#include <gtest/gtest.h>
#include <csignal>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "app/KestrowApp.h"
#include "app/MainWindow.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "core/BuildInfo.h"
#include "keys/SSHKeyManager.h"
#include "keys/SSHKeyServices.h"
#include "link/app/GosswayKeyManager.h"
#include "link/app/GosswayLinkKeyServices.h"
#include "link/exports/gossway.h"
#include "platform/BlockingPool.h"
#include "platform/WindowFit.h"
#include "servermode/MacServerController.h"
#include "servermode/ServerModeTray.h"

#include <QApplication>
#include <QThreadPool>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kUsage = "Usage: kestrow [options]\n"
                               "Terminal work on remote hosts over SSH.\n"
                               "\n"
                               "When Kestrow is running already, its window comes forward.\n"
                               "\n"
                               "Options:\n"
                               "  -h, --help     Show this help and exit.\n"
                               "  --version      Show the version and exit.\n";

} // namespace

int main(int argc, char **argv)
{
    // Answered before anything starts: no display, no instance lock, no window.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Kestrow %s\n", kestrow::BuildInfo::kShortVersion);
            return 0;
        }
    }
    // A peer that goes away must surface as an error on the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrow"));
    QApplication::setApplicationVersion(QString::fromLatin1(kestrow::BuildInfo::kShortVersion));
    // Every window opens inside the screen's free area.
    kestrow::WindowFit::install();

    // A terminating signal quits as the Quit command does, whatever the tabs hold.
    kestrow::QuitSignals quitSignals([] {
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });

    kestrow::SingleInstance instance;
    switch (instance.claim(QCoreApplication::arguments())) {
    case kestrow::SingleInstance::Outcome::HandedOver:
        return 0;
    case kestrow::SingleInstance::Outcome::Failed:
        std::fprintf(stderr, "kestrow: %s\n", qPrintable(instance.errorText()));
        return 1;
    case kestrow::SingleInstance::Outcome::Primary:
        break;
    }

    // The key stores and link-key checks that resolving saved connections looks up.
    kestrow::installSSHKeyServices(kestrow::SSHKeyManager::shared());
    kestrow::GosswayKeyManager::shared();
    kestrow::installGosswayLinkKeyServices();

    kestrow::KestrowApp kestrow(kestrow::StartupServices::standard());
    QObject::connect(&instance, &kestrow::SingleInstance::requestReceived, &kestrow,
                     &kestrow::KestrowApp::handleRequest);
    // With Server Mode on, serving goes on after the last window closes: a
    // tray icon (where the desktop has a tray) or a second start brings a
    // window back.
    QApplication::setQuitOnLastWindowClosed(false);
    kestrow::ServerModeTray tray([&kestrow] { kestrow.openMainWindow(); },
                                 [] { QApplication::closeAllWindows(); QCoreApplication::quit(); });
    QObject::connect(&kestrow, &kestrow::KestrowApp::broughtForward, &tray, &kestrow::ServerModeTray::hide);
    tray.follow(&kestrow::MacServerController::shared());
    QObject::connect(
        &kestrow, &kestrow::KestrowApp::lastMainWindowClosed, &app,
        [&tray] {
            if (kestrow::MacServerController::shared().isEnabled())
                tray.show();
            else
                QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    kestrow.openMainWindow();
    app.exec();
    // A tunnel or bridge server start still queued on a thread pool when
    // the quit steps shut the link down would open it after them; once the
    // pool is idle, shut down again, so that nothing of the link runs on
    // while the process exits.
    QThreadPool::globalInstance()->waitForDone();
    kestrow::BlockingPool::instance().waitForDone();
    gossway_shutdown();
    return 0;
}

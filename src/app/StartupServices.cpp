#include "app/StartupServices.h"

#include "app/AppNotifyWindows.h"
#include "files/FileViewerCache.h"
#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "servermode/MacServerController.h"
#include "sync/CloudSync.h"
#include "update/UpdateChecker.h"
#include "update/UpdateInstaller.h"

namespace kestrow {

StartupServices StartupServices::standard()
{
    StartupServices s;
    s.touchAgentNotifyCoordinator = [] { connectAgentNotifyCoordinator(); };
    s.touchGosswaySetUp = [] { gosswaySetUp(); };
    s.gosswaySetVerbose = [](int verbose) { gossway_set_verbose(verbose); };
    s.startCloudSync = [] { CloudSync::shared().start(); };
    s.touchServerController = [] { MacServerController::shared(); };
    s.serverModeEnabled = [] { return MacServerController::shared().isEnabled(); };
    s.startServerMode = [] { MacServerController::shared().start(); };
    s.stopServerMode = [](bool republish, const QString &reason) {
        std::optional<ScreenHostReason> r = reason == kScreenHostReasonAppQuit ? std::optional(ScreenHostReason::appQuit)
                                                                               : screenHostReasonFromText(reason);
        MacServerController::shared().stop(republish, r.value_or(ScreenHostReason::serverModeTurnedOff));
    };
    s.removeUpdateLeftovers = [] { UpdateInstaller::removeLeftovers(UpdateInstallEnvironment::live().appPath); };
    s.startUpdateChecker = [] { UpdateChecker::shared()->start(); };
    s.checkUpdateIfDue = [] { UpdateChecker::shared()->checkIfDue(); };
    s.updateChecker = [] { return UpdateChecker::shared(); };
    s.pruneFileViewerCache = [](const QSet<QString> &live) {
        files::FileViewerCache::pruneRoot(files::FileViewerCache::defaultRoot(), live.values());
    };
    s.gosswayShutdown = [] { gossway_shutdown(); };
    s.isRunningUnderTests = kestrow::isRunningUnderTests();
    return s;
}

bool isRunningUnderTests()
{
    static const bool underTest = !qEnvironmentVariableIsEmpty("KESTROW_UNDER_TEST");
    return underTest;
}

} // namespace kestrow

#include "app/StartupServices.h"

#include "app/AppNotifyWindows.h"
#include "files/FileViewerCache.h"
#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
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
    s.touchServerController = [] {};
    s.serverModeEnabled = [] { return false; };
    s.startServerMode = [] {};
    s.stopServerMode = [](bool, const QString &) {};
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

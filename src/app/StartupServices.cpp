#include "app/StartupServices.h"

#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "platform/Paths.h"
#include "sync/CloudSync.h"
#include "update/UpdateChecker.h"
#include "update/UpdateInstaller.h"

#include <QDir>
#include <QFileInfo>

namespace kestrow {

StartupServices StartupServices::standard()
{
    StartupServices s;
    s.touchAgentNotifyCoordinator = [] {};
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
    // The file viewer's cache purge only needs the folder, so it is real already.
    s.pruneFileViewerCache = [](const QSet<QString> &live) { pruneCacheFolders(fileViewerCacheRoot(), live); };
    s.gosswayShutdown = [] { gossway_shutdown(); };
    s.isRunningUnderTests = kestrow::isRunningUnderTests();
    return s;
}

void pruneCacheFolders(const QString &root, const QSet<QString> &live)
{
    QDir dir(root);
    if (!dir.exists())
        return;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (live.contains(entry.fileName()))
            continue;
        if (entry.isSymLink() || !entry.isDir())
            QFile::remove(entry.absoluteFilePath());
        else
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

QString fileViewerCacheRoot()
{
    return Paths::cacheDir() + QStringLiteral("/fileviewer");
}

bool isRunningUnderTests()
{
    static const bool underTest = !qEnvironmentVariableIsEmpty("KESTROW_UNDER_TEST");
    return underTest;
}

} // namespace kestrow

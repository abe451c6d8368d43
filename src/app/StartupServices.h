#pragma once

#include <QSet>
#include <QString>
#include <functional>
#include <memory>

namespace kestrow {

class UpdateChecker;
class UserDefaults;

// The process-wide services that start-up and quit drive, as one injected
// record, so tests can watch the order. `standard()` holds the real calls
// where their areas exist (the link library's set-up, verbosity and shutdown)
// and small stand-ins for the rest (agent notifications, key sync, Server
// Mode, self-update), which those areas replace as they land.
struct StartupServices {
    std::function<void()> touchAgentNotifyCoordinator;
    std::function<void()> touchGosswaySetUp;
    std::function<void(int verbose)> gosswaySetVerbose;
    // No key store given: key sync uses the shared one.
    std::function<void()> startCloudSync;
    std::function<void()> touchServerController;
    std::function<bool()> serverModeEnabled;
    std::function<void()> startServerMode;
    // Republish this machine's record afterwards; the reason given to screen viewers.
    std::function<void(bool republish, const QString &screenHostReason)> stopServerMode;
    std::function<void()> removeUpdateLeftovers;
    std::function<void()> startUpdateChecker;
    std::function<void()> checkUpdateIfDue;
    // The checker the windows' update bands follow; none shows no band.
    std::function<UpdateChecker *()> updateChecker;
    // Called on a worker thread: removes every file-viewer cache folder whose
    // session id is not live.
    std::function<void(const QSet<QString> &liveSessionIds)> pruneFileViewerCache;
    std::function<void()> gosswayShutdown;

    bool isRunningUnderTests = false;
    std::shared_ptr<UserDefaults> defaults; // none: the standard store

    static StartupServices standard();
};

// The reason screen viewers hear when the application quits.
inline const QString kScreenHostReasonAppQuit = QStringLiteral("appQuit");

// Whether the process runs under the test harness (KESTROW_UNDER_TEST set).
bool isRunningUnderTests();

} // namespace kestrow

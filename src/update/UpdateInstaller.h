#pragma once

#include "core/Result.h"
#include "update/ArchiveSafety.h"
#include "update/UpdateFeed.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <functional>
#include <optional>

namespace kestrow {

// The installer's own failures; `Error::code` holds the kind, `Error::message`
// the description the user sees.
enum class UpdateInstallErrorKind {
    notReplaceable = 1,
    sizeMismatch,
    extractFailed,
    signature,
    bundleMismatch,
    replaceFailed,
    noURL,
    noSpace,
    noAppInArchive,
    download,
    // Another installation runs in this process; this one did not start.
    alreadyRunning,
    // A track switch stopped the download.
    cancelled,
};

Error updateInstallError(UpdateInstallErrorKind kind, const QString &text = {});
Error sizeMismatchError(qint64 expected, qint64 got);

// One replacement. The "bundle" is a self-contained installation folder
// (e.g. ~/.local/opt/Kestrow) holding Info.json, bin/kestrow, lib/ and libexec/.
struct ReplacePlan {
    QString appPath;      // the running installation
    QString directory;    // the folder that holds it
    QString previousPath; // directory/<name>.previous-<running build>
    QString stagingPath;  // directory/.Kestrow-update-<feed build>

    static ReplacePlan make(const QString &appPath, const QString &runningBuild, const QString &feedBuild);
    friend bool operator==(const ReplacePlan &, const ReplacePlan &) = default;
};

// A generous bound on a download whose size the feed does not give: several
// times any real build, far below what would fill a disk.
inline constexpr qint64 kUnsizedDownloadLimit = qint64(1024) * 1024 * 1024;

// What an installation takes from its surroundings; `live()` for the
// application, tests change single fields.
struct UpdateInstallEnvironment {
    QString appPath;      // the installation folder this process runs from
    QString runningBuild; // appBuildNumber
    QString appId;
    QByteArray publicKey; // 32 raw Ed25519 bytes
    // Certificates trusted besides the system's (tests pass their own CA).
    QList<QSslCertificate> extraCaCertificates;
    // The process the relaunch waits for before it starts the new build.
    qint64 waitForPid = 0;
    // Ends this process in order once the relaunch is set up.
    std::function<void()> terminate;
    // Swaps two paths atomically; 0 or an errno value.
    std::function<int(const QString &, const QString &)> exchange;
    // The most a download may bring when the feed names no size, and the
    // most its files may take unpacked.
    qint64 unsizedDownloadLimit = kUnsizedDownloadLimit;
    qint64 unpackedLimit = kUnpackedLimit;

    static UpdateInstallEnvironment live();
};

using UpdateProgress = std::function<void(qint64 received, qint64 total)>;

namespace UpdateInstaller {

// The installation folder holding `executablePath` (its bin/ folder's parent).
QString installationForExecutable(const QString &executablePath);
// The installation's Info.json, or none when it is missing or no object.
std::optional<QJsonObject> readInfo(const QString &installationPath);

// Why this installation can't replace itself, or nothing when it can.
std::optional<QString> notReplaceableReason(const QString &appPath);

// Downloads, verifies, unpacks and swaps in the feed's build, then relaunches
// it and asks this process to end. One installation runs at a time in the
// process; a second call meanwhile fails with `alreadyRunning` at once.
QCoro::Task<Result<>> install(UpdateFeed feed, UpdateInstallEnvironment env, UpdateProgress onProgress,
                              std::function<void()> onInstalling);

// True while an installation runs in this process.
bool isRunning();
// Stops a running download (a track switch). Once the download has passed,
// the installation goes on: a swap is never interrupted. True when stopped.
bool cancelDownload();

// Checks a new installation's Info.json against the expected build.
Result<> checkBundleInfo(const QJsonObject &info, const QString &expectedBuild, const QString &appId);

// Swaps the new installation in for the running one; the old one ends at
// `plan.previousPath`. On failure the running installation is where it was.
Result<> replace(const ReplacePlan &plan, const QString &newBundle,
                 const std::function<int(const QString &, const QString &)> &exchange);

// Starts the new build once `waitForPid` has ended; the executable's path is
// an argument of a fixed script, never part of shell text.
bool relaunch(const ReplacePlan &plan, qint64 waitForPid);

// Aside copies left by an earlier update, and staging folders an update
// killed mid-way left, removed at start.
QStringList leftovers(const QString &folder, const QString &bundleName);
void removeLeftovers(const QString &appPath);

} // namespace UpdateInstaller

} // namespace kestrow

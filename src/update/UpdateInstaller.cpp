#include "update/UpdateInstaller.h"

#include "core/CoAwait.h"
#include "platform/BoundedReply.h"

#include "connections/BundleInfo.h"
#include "update/ArchiveSafety.h"
#include "update/UpdateBuildSettings.h"
#include "update/UpdateSignature.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroNetwork>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kestrow {

namespace {

constexpr const char *kArchiveName = "update.archive";
constexpr const char *kExpandedName = "expanded";
constexpr qint64 kSignatureLimit = 4096;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

namespace {

// A refusal as the band shows it: what happened, with the detail, and that
// the installed copy is as it was.
QString refusal(const QString &what, const QString &detail = {})
{
    QString text = what;
    QString more = detail.trimmed();
    while (more.endsWith(QLatin1Char('.')))
        more.chop(1);
    if (!more.isEmpty())
        text += QStringLiteral(": ") + more;
    return text + QStringLiteral(". Nothing was changed.");
}

} // namespace

Error updateInstallError(UpdateInstallErrorKind kind, const QString &text)
{
    QString message;
    switch (kind) {
    case UpdateInstallErrorKind::notReplaceable:
        message = QStringLiteral("This copy of Kestrow can't update itself: %1. Download the new build and install it "
                                 "under ~/.local/opt; nothing was changed.")
                      .arg(text);
        break;
    case UpdateInstallErrorKind::sizeMismatch:
    case UpdateInstallErrorKind::download:
        message = refusal(text);
        break;
    case UpdateInstallErrorKind::extractFailed:
        message = refusal(QStringLiteral("The download could not be unpacked"), text);
        break;
    case UpdateInstallErrorKind::signature:
        message = refusal(QStringLiteral("The downloaded update failed its signature check"), text);
        break;
    case UpdateInstallErrorKind::bundleMismatch:
        message = refusal(QStringLiteral("The downloaded update is not the expected build"), text);
        break;
    case UpdateInstallErrorKind::replaceFailed:
        message = refusal(QStringLiteral("The installed copy could not be replaced"), text);
        break;
    case UpdateInstallErrorKind::noURL:
        message = refusal(QStringLiteral("The update server gave no download address for this build"));
        break;
    case UpdateInstallErrorKind::noSpace:
        message = refusal(QStringLiteral("There is not enough free disk space for the update"));
        break;
    case UpdateInstallErrorKind::noAppInArchive:
        message = refusal(QStringLiteral("The download holds no Kestrow installation"));
        break;
    case UpdateInstallErrorKind::alreadyRunning:
        message = QStringLiteral("An update is being installed already.");
        break;
    case UpdateInstallErrorKind::cancelled:
        message = refusal(QStringLiteral("The update download was stopped"));
        break;
    }
    return Error(message, int(kind));
}

Error sizeMismatchError(qint64 expected, qint64 got)
{
    return updateInstallError(UpdateInstallErrorKind::sizeMismatch,
                              QStringLiteral("The download was %1 bytes, not the %2 bytes the update server announced")
                                  .arg(got)
                                  .arg(expected));
}

ReplacePlan ReplacePlan::make(const QString &appPath, const QString &runningBuild, const QString &feedBuild)
{
    const QFileInfo app(appPath);
    const QString directory = app.absolutePath();
    return {app.absoluteFilePath(), directory,
            directory + QLatin1Char('/') + app.fileName() + QStringLiteral(".previous-") + runningBuild,
            directory + QStringLiteral("/.Kestrow-update-") + feedBuild};
}

UpdateInstallEnvironment UpdateInstallEnvironment::live()
{
    UpdateInstallEnvironment env;
    env.appPath = UpdateInstaller::installationForExecutable(QCoreApplication::applicationFilePath());
    env.runningBuild = appBuildNumber();
    env.appId = QString::fromUtf8(UpdateBuildSettings::kAppIdentifier);
    env.publicKey = QByteArray::fromBase64(QByteArray(UpdateBuildSettings::kUpdatePublicKey));
    env.waitForPid = QCoreApplication::applicationPid();
    // The application's own quit: windows close, the quit steps run, the process ends.
    env.terminate = [] {
        QMetaObject::invokeMethod(qApp, [] {
            QApplication::closeAllWindows();
            QCoreApplication::quit();
        }, Qt::QueuedConnection);
    };
    return env;
}

namespace UpdateInstaller {

namespace {

bool g_running = false;
QPointer<QNetworkReply> g_download;
bool g_cancelled = false;

struct RunningGuard {
    RunningGuard() { g_running = true; g_cancelled = false; }
    ~RunningGuard() { g_running = false; g_download.clear(); }
};

int renameExchange(const QString &from, const QString &to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0)
        return 0;
    return errno;
}

void removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isFile())
        QFile::remove(path);
    else if (info.isDir())
        QDir(path).removeRecursively();
}

QNetworkRequest makeRequest(const QUrl &url, const UpdateInstallEnvironment &env)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(60000);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Kestrow/%1 (%2)").arg(appShortVersion(), appBuildNumber()));
    if (!env.extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(env.extraCaCertificates);
        request.setSslConfiguration(tls);
    }
    return request;
}

Error replyError(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() == QNetworkReply::OperationCanceledError && g_cancelled)
        return updateInstallError(UpdateInstallErrorKind::cancelled);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        return updateInstallError(UpdateInstallErrorKind::download,
                                  QStringLiteral("The update server answered HTTP %1 for %2")
                                      .arg(QString::number(status.toInt()), reply->url().toDisplayString()));
    return updateInstallError(UpdateInstallErrorKind::download,
                              QStringLiteral("The download failed: ") + reply->errorString());
}

struct Downloaded {
    qint64 bytes = 0;
    QByteArray sha256;
};

// Streams the archive into `path`, hashing it as it arrives. A download that
// passes the feed's byte count is stopped there; without one, at the
// environment's bound, before it can fill the disk.
QCoro::Task<Result<Downloaded>> downloadArchive(QNetworkAccessManager &network, QUrl url, QString path,
                                                std::optional<qint64> expected, const UpdateInstallEnvironment &env,
                                                UpdateProgress onProgress)
{
    const qint64 limit = expected ? *expected : env.unsizedDownloadLimit;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        co_return fail(refusal(QStringLiteral("Could not create %1").arg(path), errnoText(errno)));
    QFile file;
    file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);

    QCryptographicHash hash(QCryptographicHash::Sha256);
    Downloaded result;
    std::optional<Error> failure;
    QNetworkReply *reply = network.get(makeRequest(url, env));
    g_download = reply;
    QElapsedTimer sinceReport;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            // An error page is not the archive, and left unread it would pile
            // up in the reply without bound: the status alone is the answer.
            reply->abort();
            return;
        }
        const QByteArray chunk = reply->readAll();
        if (failure)
            return;
        result.bytes += chunk.size();
        if (result.bytes > limit) {
            failure = expected ? sizeMismatchError(limit, result.bytes)
                               : updateInstallError(UpdateInstallErrorKind::sizeMismatch,
                                                    QStringLiteral("The download passed %1 MB, the most an update may take when the server gives no size")
                                                        .arg(limit / (1024 * 1024)));
            reply->abort();
            return;
        }
        hash.addData(chunk);
        if (file.write(chunk) != chunk.size()) {
            failure = updateInstallError(UpdateInstallErrorKind::download,
                                         QStringLiteral("Could not write the download: ") + file.errorString());
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
        if (sinceReport.isValid() && sinceReport.elapsed() <= 200)
            return;
        sinceReport.start();
        if (onProgress)
            onProgress(received, total);
    });
    co_await reply;
    reply->disconnect(reply);
    g_download.clear();
    reply->deleteLater();
    if (failure)
        co_return std::unexpected(*failure);
    if (reply->error() != QNetworkReply::NoError)
        co_return std::unexpected(replyError(reply));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        co_return std::unexpected(replyError(reply));
    if (!file.flush() || ::fsync(file.handle()) != 0)
        co_return fail(refusal(QStringLiteral("Could not write the download"), file.errorString()));
    file.close();
    result.sha256 = hash.result();
    if (onProgress)
        onProgress(result.bytes, result.bytes);
    co_return result;
}

struct SignatureFile {
    bool present = false;
    QByteArray bytes;
};

// The detached signature beside the archive; not present when the server has none.
QCoro::Task<Result<SignatureFile>> downloadSignature(QNetworkAccessManager &network, QUrl url,
                                                                 const UpdateInstallEnvironment &env)
{
    QNetworkReply *reply = network.get(makeRequest(url, env));
    BoundedReply answer(reply, kSignatureLimit);
    co_await reply;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404 || status == 410)
        co_return SignatureFile{};
    if (answer.tooLarge())
        co_return SignatureFile{true, {}}; // never a valid signature
    if (reply->error() != QNetworkReply::NoError)
        co_return std::unexpected(replyError(reply));
    co_return SignatureFile{true, answer.body()};
}

// The one folder at the top of the unpacked archive that holds an Info.json.
Result<QString> newInstallationIn(const QString &folder)
{
    QStringList found;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!entry.isSymLink() && QFileInfo(entry.absoluteFilePath() + QStringLiteral("/Info.json")).isFile())
            found.append(entry.absoluteFilePath());
    }
    if (found.size() != 1)
        return std::unexpected(updateInstallError(UpdateInstallErrorKind::noAppInArchive));
    return found.first();
}

std::optional<qint64> freeBytes(const QString &folder)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return std::nullopt;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

} // namespace

QString installationForExecutable(const QString &executablePath)
{
    // <installation>/bin/kestrow
    QDir dir = QFileInfo(executablePath).absoluteDir();
    dir.cdUp();
    return dir.absolutePath();
}

std::optional<QJsonObject> readInfo(const QString &installationPath)
{
    QFile file(installationPath + QStringLiteral("/Info.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.read(1024 * 1024);
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QString> notReplaceableReason(const QString &appPath)
{
    const QString path = QFileInfo(appPath).absoluteFilePath();
    struct stat st {};
    const bool exists = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    // A distribution package lives in the system's folders and belongs to
    // root; its package manager updates it.
    if (path == QLatin1String("/usr") || path.startsWith(QLatin1String("/usr/")) || path == QLatin1String("/")
        || (exists && st.st_uid != ::geteuid()))
        return QStringLiteral("it was installed by the system's package manager, which updates it");
    if (!QFileInfo(path + QStringLiteral("/Info.json")).isFile()
        || !QFileInfo(path + QStringLiteral("/bin/kestrow")).isFile())
        return QStringLiteral("it isn't a self-contained installation");
    const QString folder = QFileInfo(path).absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return QStringLiteral("its folder %1 isn't writable").arg(folder);
    return std::nullopt;
}

bool isRunning()
{
    return g_running;
}

bool cancelDownload()
{
    if (!g_download)
        return false;
    g_cancelled = true;
    // Queued: the download's end must not run inside the caller's frame.
    QMetaObject::invokeMethod(g_download.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    return true;
}

Result<> checkBundleInfo(const QJsonObject &info, const QString &expectedBuild, const QString &appId)
{
    const QJsonValue buildValue = info.value(QStringLiteral("CFBundleVersion"));
    const QString build = buildValue.isString() ? buildValue.toString() : QStringLiteral("?");
    if (build != expectedBuild)
        return std::unexpected(updateInstallError(UpdateInstallErrorKind::bundleMismatch,
                                                  QStringLiteral("build %1, expected %2").arg(build, expectedBuild)));
    const QJsonValue id = info.value(QStringLiteral("CFBundleIdentifier"));
    if (!id.isString() || id.toString() != appId) {
        const QString shown = id.isUndefined() ? QStringLiteral("?")
                                               : QString::fromUtf8(QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        return std::unexpected(updateInstallError(UpdateInstallErrorKind::bundleMismatch,
                                                  QStringLiteral("bundle id ") + shown));
    }
    if (distributionFromInfo(info, false) != AppDistribution::developerID) {
        const QJsonValue raw = info.value(QStringLiteral("KestrowDistribution"));
        const QString shown = raw.isUndefined() ? QString()
                              : raw.isString()  ? raw.toString()
                                                : QString::fromUtf8(QJsonDocument(QJsonArray{raw}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        return std::unexpected(updateInstallError(UpdateInstallErrorKind::bundleMismatch,
                                                  QStringLiteral("distribution ") + shown + QStringLiteral(" is not developer-id")));
    }
    return {};
}

Result<> replace(const ReplacePlan &plan, const QString &newBundle,
                 const std::function<int(const QString &, const QString &)> &exchange)
{
    removeTree(plan.previousPath);
    // One atomic step: the running installation's path names the new build,
    // and the new build's old path names the running one.
    const int error = exchange ? exchange(newBundle, plan.appPath) : renameExchange(newBundle, plan.appPath);
    if (error != 0)
        return std::unexpected(updateInstallError(UpdateInstallErrorKind::replaceFailed,
                                                  QStringLiteral("swap: ") + errnoText(error)));
    // The old build is kept beside until the next start removes it.
    // When that move fails the old build stays where the swap left it, and
    // the caller keeps that folder.
    ::rename(QFile::encodeName(newBundle).constData(), QFile::encodeName(plan.previousPath).constData());
    return {};
}

bool relaunch(const ReplacePlan &plan, qint64 waitForPid)
{
    // The script is fixed text; the process id and the executable arrive as
    // its positional parameters, so no character of the path means anything
    // to the shell.
    static const QString script =
        QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"");
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), script, QStringLiteral("kestrow-relaunch"),
                          QString::number(waitForPid), plan.appPath + QStringLiteral("/bin/kestrow")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

QStringList leftovers(const QString &folder, const QString &bundleName)
{
    QStringList found;
    const QString prefix = bundleName + QStringLiteral(".previous-");
    // A staging folder outlives its install only when the process was killed
    // mid-way (it can hold gigabytes); at start no install of ours runs.
    const QString staging = QFileInfo(ReplacePlan::make(folder + QLatin1Char('/') + bundleName, {}, {}).stagingPath)
                                .fileName();
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (name.startsWith(prefix) || name.startsWith(staging))
            found.append(folder + QLatin1Char('/') + name);
    }
    return found;
}

void removeLeftovers(const QString &appPath)
{
    if (!QFileInfo(appPath + QStringLiteral("/Info.json")).isFile())
        return; // not a self-contained installation: nothing of ours beside it
    const QFileInfo app(appPath);
    for (const QString &path : leftovers(app.absolutePath(), app.fileName()))
        removeTree(path);
}

QCoro::Task<Result<>> install(UpdateFeed feed, UpdateInstallEnvironment env, UpdateProgress onProgress,
                              std::function<void()> onInstalling)
{
    if (g_running)
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::alreadyRunning));
    RunningGuard running;

    if (!feed.url)
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::noURL));
    if (const auto reason = notReplaceableReason(env.appPath))
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::notReplaceable, *reason));
    const ReplacePlan plan = ReplacePlan::make(env.appPath, env.runningBuild, feed.build);

    if (feed.bytes) {
        const qint64 bytes = *feed.bytes;
        const auto free = freeBytes(plan.directory);
        if (bytes < 0 || bytes > std::numeric_limits<qint64>::max() / 3 || (free && *free < 3 * bytes))
            co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::noSpace));
    }

    removeTree(plan.stagingPath);
    if (::mkdir(QFile::encodeName(plan.stagingPath).constData(), 0700) != 0)
        co_return fail(refusal(QStringLiteral("Could not create %1").arg(plan.stagingPath), errnoText(errno)));
    struct StagingCleanup {
        QString path;
        bool keep = false;
        ~StagingCleanup() { if (!keep) removeTree(path); }
    } staging{plan.stagingPath};

    // The manager outlives this frame until the event loop is free again: this
    // coroutine resumes inside its replies' signals, and may end there.
    std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager *)> networkOwner(
        new QNetworkAccessManager, [](QNetworkAccessManager *m) { m->deleteLater(); });
    QNetworkAccessManager &network = *networkOwner;
    const QString archivePath = plan.stagingPath + QLatin1Char('/') + QLatin1String(kArchiveName);
    KESTROW_CO_AWAIT(auto downloaded, downloadArchive(network, *feed.url, archivePath, feed.bytes, env, onProgress));
    if (!downloaded)
        co_return std::unexpected(downloaded.error());
    if (feed.bytes && downloaded->bytes != *feed.bytes)
        co_return std::unexpected(sizeMismatchError(*feed.bytes, downloaded->bytes));

    QUrl signatureUrl = *feed.url;
    signatureUrl.setPath(feed.url->path() + QStringLiteral(".sig"));
    KESTROW_CO_AWAIT(auto signature, downloadSignature(network, signatureUrl, env));
    if (!signature)
        co_return std::unexpected(signature.error());
    g_download.clear(); // from here on a track switch no longer stops this installation

    if (onInstalling)
        onInstalling();

    // Nothing of the download is opened as an archive before its signature holds.
    if (!signature->present)
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::signature,
                                                     QStringLiteral("the server has no signature for this build")));
    const QByteArray manifest = updateManifestLine(env.appId, feed.build, downloaded->bytes, downloaded->sha256);
    if (auto ok = verifyUpdateSignature(env.publicKey, manifest, signature->bytes); !ok)
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::signature, ok.error().message));

    const QString expanded = plan.stagingPath + QLatin1Char('/') + QLatin1String(kExpandedName);
    if (::mkdir(QFile::encodeName(expanded).constData(), 0700) != 0)
        co_return fail(refusal(QStringLiteral("Could not create %1").arg(expanded), errnoText(errno)));
    KESTROW_CO_AWAIT(const Result<> unpacked, QtConcurrent::run([archivePath, expanded, limit = env.unpackedLimit] {
                         return extractArchive(archivePath, expanded, limit);
                     }));
    if (!unpacked)
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::extractFailed, unpacked.error().message));
    auto newBundle = newInstallationIn(expanded);
    if (!newBundle)
        co_return std::unexpected(newBundle.error());

    const auto info = readInfo(*newBundle);
    if (!info)
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::bundleMismatch, QStringLiteral("no Info.json")));
    if (auto ok = checkBundleInfo(*info, feed.build, env.appId); !ok)
        co_return std::unexpected(ok.error());
    const QFileInfo executable(*newBundle + QStringLiteral("/bin/kestrow"));
    if (!executable.isFile() || !executable.isExecutable())
        co_return std::unexpected(updateInstallError(UpdateInstallErrorKind::bundleMismatch, QStringLiteral("no bin/kestrow")));

    if (auto ok = replace(plan, *newBundle, env.exchange); !ok)
        co_return std::unexpected(ok.error());

    staging.keep = QFileInfo::exists(*newBundle);
    relaunch(plan, env.waitForPid);
    if (env.terminate)
        env.terminate();
    co_return {};
}

} // namespace UpdateInstaller

} // namespace kestrow

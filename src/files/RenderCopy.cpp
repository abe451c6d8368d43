// Render copies: a page's or document's resources fetched beside its local
// copy, and an HTML page rewritten so root-relative references work there.
#include "connections/TextTrim.h"
#include "files/FileViewerError.h"
#include "files/HtmlResources.h"
#include "files/RemoteFileService.h"
#include "platform/AtomicFile.h"
#include "quorl/ShellWord.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>

namespace kestrow::files {

namespace {

std::optional<QString> readUtf8(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError || !text::isValidUtf8(bytes))
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

QString parentOf(const QString &remotePath)
{
    const qsizetype slash = remotePath.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return remotePath.left(slash);
}

} // namespace

QCoro::Task<std::optional<QString>> RemoteFileService::resolvedPath(QString path)
{
    if (isLocal()) {
        QFuture<QString> canonical = QtConcurrent::run([path] { return QFileInfo(path).canonicalFilePath(); });
        const QString real = co_await canonical;
        if (real.isEmpty())
            co_return std::nullopt;
        co_return real;
    }
    const QString script = QStringLiteral("p=") + shellQuote(path)
        + QStringLiteral("; r=$(realpath -- \"$p\" 2>/dev/null || readlink -f -- \"$p\" 2>/dev/null) && printf '%s' "
                         "\"$r\"");
    auto r = co_await hostCommand(script, kLocateCap);
    if (!r || r->exitCode != 0 || r->stdoutBytes.isEmpty())
        co_return std::nullopt;
    co_return r->stdoutText();
}

QCoro::Task<Result<FetchedFile>> RemoteFileService::renderCopy(FetchedFile file, QString root, qint64 limit,
                                                               CancelToken cancel)
{
    const bool html = file.kind.kind == FileKind::Case::html;
    if (!html && file.kind.kind != FileKind::Case::markdown)
        co_return file;
    QFuture<std::optional<QString>> read = QtConcurrent::run(readUtf8, file.localPath);
    const std::optional<QString> text = co_await read;
    if (!text)
        co_return file;
    const QString documentDirectory = parentOf(file.remotePath);
    QList<ResourceReference> work = html ? htmlReferences(*text, documentDirectory, root)
                                         : markdownReferences(*text, documentDirectory, root);
    QSet<QString> seen;
    int failures = 0;
    // Resources must stay under the root once links are followed on the host,
    // not only as written.
    std::optional<QString> realRoot;
    bool rootResolved = false;
    for (qsizetype i = 0; i < work.size(); ++i) {
        const ResourceReference ref = work[i];
        if (seen.contains(ref.remotePath))
            continue;
        seen.insert(ref.remotePath);
        if (cancel.isCancelled())
            co_return std::unexpected(FileViewerError::cancelled());
        if (!rootResolved) {
            realRoot = co_await resolvedPath(root);
            rootResolved = true;
        }
        const std::optional<QString> real = co_await resolvedPath(ref.remotePath);
        if (cancel.isCancelled())
            co_return std::unexpected(FileViewerError::cancelled());
        if (!realRoot || !real || !isUnderRoot(*real, *realRoot)) {
            ++failures;
            continue;
        }
        const FetchProgress quiet;
        auto fetched = co_await fetch(ref.remotePath, limit, quiet, cancel);
        if (!fetched) {
            if (fetched.error().code == FileViewerError::Cancelled || cancel.isCancelled())
                co_return std::unexpected(FileViewerError::cancelled());
            ++failures;
            continue;
        }
        if (!ref.isCSS)
            continue;
        QFuture<std::optional<QString>> cssRead = QtConcurrent::run(readUtf8, fetched->localPath);
        const std::optional<QString> css = co_await cssRead;
        if (!css)
            continue;
        const QString cssDirectory = parentOf(ref.remotePath);
        const QString rewritten = rewriteRootRelativeReferences(*css, cssDirectory, root);
        if (rewritten != *css)
            (void)AtomicFile::write(fetched->localPath, rewritten.toUtf8(), 0600);
        for (const ResourceReference &inner : cssReferences(*css, cssDirectory, root)) {
            if (work.size() >= kReferenceLimit)
                break;
            work.append(inner);
        }
    }
    FetchedFile result = file;
    result.failedResources = failures;
    if (html) {
        const QFileInfo local(file.localPath);
        const QString renderPath = local.path() + QStringLiteral("/.kestrow-render-") + local.fileName();
        (void)AtomicFile::write(renderPath, rewriteRootRelativeReferences(*text, documentDirectory, root).toUtf8(),
                                0600);
        result.renderPath = renderPath;
    }
    co_return result;
}

} // namespace kestrow::files

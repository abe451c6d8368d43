#include "files/FileViewerModel.h"

#include "connections/TextTrim.h"
#include "files/FileViewerError.h"

#include <QFuture>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>
#include <qcorotimer.h>

namespace kestrow::files {

namespace {

constexpr auto kFilterDelay = std::chrono::milliseconds(200);

bool isCancelled(const Error &e)
{
    return e.code == FileViewerError::Cancelled;
}

// Case and diacritics folded away, canonical forms made equal, no locale.
QString folded(const QString &s)
{
    const QString decomposed = s.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const auto cat = c.category();
        if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing)
            continue;
        out.append(c);
    }
    return out.toCaseFolded();
}

} // namespace

FileViewerModel::FileViewerModel(QString workspaceId, std::shared_ptr<RemoteFileService> service,
                                 DirectoryProvider cwdProvider, SizeLimitProvider sizeLimit, QObject *parent)
    : QObject(parent),
      m_workspaceId(std::move(workspaceId)),
      m_service(std::move(service)),
      m_cwdProvider(std::move(cwdProvider)),
      m_sizeLimit(std::move(sizeLimit))
{
}

FileViewerModel::~FileViewerModel()
{
    cancelTasks();
}

bool FileViewerModel::showsChanges() const
{
    return m_mode && m_mode->kind == FileViewerMode::Case::git && !m_forcedDirectoryMode;
}

void FileViewerModel::cancelTasks()
{
    m_listCancel.cancel();
    m_loadCancel.cancel();
    m_listRun = 0;
    m_loadRun = 0;
    m_filterRun = 0;
}

FileViewerModel::DirectoryProvider FileViewerModel::directoryFrom(std::function<std::optional<QString>()> current)
{
    return [current = std::move(current)]() -> QCoro::Task<std::optional<QString>> { co_return current(); };
}

void FileViewerModel::reload()
{
    startList(std::nullopt, true);
}

void FileViewerModel::relist()
{
    if (!m_mode)
        return;
    startList(m_mode, false);
}

void FileViewerModel::startList(std::optional<FileViewerMode> mode, bool locate)
{
    m_listCancel.cancel();
    m_listCancel = CancelToken();
    const quint64 run = ++m_nextRun;
    m_listRun = run;
    m_isLoading = true;
    m_error.reset();
    Q_EMIT changed();
    (void)runList(run, m_listCancel, std::move(mode), locate);
}

QCoro::Task<> FileViewerModel::runList(quint64 run, CancelToken cancel, std::optional<FileViewerMode> mode,
                                       bool locate)
{
    QPointer<FileViewerModel> self(this);
    const std::shared_ptr<RemoteFileService> service = m_service;
    Result<> outcome;
    std::optional<QString> directory;
    if (locate && m_cwdProvider) {
        const DirectoryProvider provider = m_cwdProvider;
        directory = co_await provider();
        if (!self || cancel.isCancelled())
            co_return;
    }
    if (locate) {
        if (!directory) {
            outcome = std::unexpected(FileViewerError::remote(
                QStringLiteral("The working directory of this workspace is unknown. Focus a pane and refresh.")));
        } else {
            auto located = co_await service->locate(*directory);
            if (!self || cancel.isCancelled())
                co_return;
            if (!located) {
                outcome = std::unexpected(located.error());
            } else {
                adoptMode(*located);
                mode = *located;
            }
        }
    }
    if (outcome)
        outcome = co_await listContents(run, cancel, *mode);
    if (!self || cancel.isCancelled() || m_listRun != run)
        co_return;
    if (outcome) {
        if (locate)
            m_loaded = true;
    } else if (!isCancelled(outcome.error())) {
        m_error = outcome.error().message;
    }
    m_isLoading = false;
    m_listRun = 0;
    Q_EMIT changed();
}

void FileViewerModel::adoptMode(const FileViewerMode &located)
{
    if (!m_mode || !(*m_mode == located)) {
        if (m_selection)
            setSelection(std::nullopt);
        m_openFile.reset();
        m_openDiff.reset();
        m_fileError.reset();
        m_expanded.clear();
        if (located.kind == FileViewerMode::Case::directory)
            m_forcedDirectoryMode = false;
    }
    m_mode = located;
    Q_EMIT changed();
}

QCoro::Task<Result<>> FileViewerModel::listContents(quint64 run, CancelToken cancel, FileViewerMode mode)
{
    QPointer<FileViewerModel> self(this);
    switch (mode.kind) {
    case FileViewerMode::Case::unavailable:
        co_return std::unexpected(FileViewerError::remote(mode.reason));
    case FileViewerMode::Case::directory:
        co_return co_await listTree(run, cancel, mode.root);
    case FileViewerMode::Case::git:
        break;
    }
    if (m_forcedDirectoryMode)
        co_return co_await listTree(run, cancel, mode.root);
    const std::shared_ptr<RemoteFileService> service = m_service;
    auto status = co_await service->gitStatus(mode.root, mode.hasHead);
    if (!self || cancel.isCancelled())
        co_return std::unexpected(FileViewerError::cancelled());
    if (!status)
        co_return std::unexpected(status.error());
    m_changed = std::move(*status);
    Q_EMIT changed();
    co_return Result<>{};
}

QCoro::Task<Result<>> FileViewerModel::listTree(quint64 run, CancelToken cancel, QString root)
{
    (void)run;
    QPointer<FileViewerModel> self(this);
    const std::shared_ptr<RemoteFileService> service = m_service;
    auto listing = co_await service->list(root);
    if (!self || cancel.isCancelled())
        co_return std::unexpected(FileViewerError::cancelled());
    if (!listing)
        co_return std::unexpected(listing.error());
    QList<RemoteEntry> entries = std::move(listing->entries);
    const bool cut = listing->cut;
    QFuture<DirectoryTree> built = QtConcurrent::run([entries, cut] { return buildDirectoryTree(entries, cut); });
    DirectoryTree tree = co_await built;
    if (!self || cancel.isCancelled())
        co_return std::unexpected(FileViewerError::cancelled());
    m_entries = std::move(entries);
    m_tree = std::move(tree);
    Q_EMIT changed();
    if (!m_query.isEmpty())
        scheduleFilter();
    co_return Result<>{};
}

void FileViewerModel::setForcedDirectoryMode(bool forced)
{
    const bool differs = forced != m_forcedDirectoryMode;
    m_forcedDirectoryMode = forced;
    Q_EMIT changed();
    if (differs && m_mode)
        relist();
}

void FileViewerModel::setExpandedDirectories(QSet<QString> expanded)
{
    m_expanded = std::move(expanded);
    Q_EMIT changed();
}

void FileViewerModel::setQuery(const QString &query)
{
    const bool differs = query != m_query;
    m_query = query;
    Q_EMIT changed();
    if (differs)
        scheduleFilter();
}

void FileViewerModel::scheduleFilter()
{
    m_filterRun = 0;
    if (text::trimBlanks(m_query).isEmpty()) {
        m_filtered.reset();
        Q_EMIT changed();
        return;
    }
    const quint64 run = ++m_nextRun;
    m_filterRun = run;
    (void)runFilter(run, m_entries, m_query);
}

QCoro::Task<> FileViewerModel::runFilter(quint64 run, QList<RemoteEntry> entries, QString query)
{
    QPointer<FileViewerModel> self(this);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(kFilterDelay);
    co_await timer;
    if (!self || m_filterRun != run)
        co_return;
    QFuture<QList<RemoteEntry>> matched = QtConcurrent::run([entries = std::move(entries), query] {
        return FileViewerModel::filterEntries(entries, query);
    });
    QList<RemoteEntry> result = co_await matched;
    if (!self || m_filterRun != run)
        co_return;
    m_filtered = std::move(result);
    Q_EMIT changed();
}

QList<RemoteEntry> FileViewerModel::filterEntries(const QList<RemoteEntry> &entries, const QString &query)
{
    const QString trimmed = text::trimBlanks(query);
    if (trimmed.isEmpty())
        return {};
    const QString needle = folded(trimmed);
    // A text with a "/" is part of a path ("docs/", "src/main"): it is looked
    // for in the whole path, a folder's with its trailing "/"; any other in
    // the name alone.
    const bool inPath = trimmed.contains(QLatin1Char('/'));
    QList<RemoteEntry> out;
    for (const RemoteEntry &e : entries) {
        QString haystack;
        if (inPath) {
            haystack = e.isDirectory ? e.path + QLatin1Char('/') : e.path;
        } else {
            const qsizetype slash = e.path.lastIndexOf(QLatin1Char('/'));
            haystack = slash < 0 ? e.path : e.path.mid(slash + 1);
        }
        if (folded(haystack).contains(needle))
            out.append(e);
    }
    return out;
}

void FileViewerModel::setSelection(std::optional<Selection> selection)
{
    const bool differs = selection != m_selection;
    m_selection = std::move(selection);
    Q_EMIT changed();
    if (differs)
        loadSelection();
}

void FileViewerModel::reloadSelection()
{
    if (!m_selection)
        return;
    const std::optional<Selection> remembered = m_selection;
    setSelection(std::nullopt);
    setSelection(remembered);
}

void FileViewerModel::loadSelection()
{
    m_loadCancel.cancel();
    m_loadCancel = CancelToken();
    m_loadRun = 0;
    m_openFile.reset();
    m_openDiff.reset();
    m_fileError.reset();
    m_fileProgress.reset();
    if (!m_selection || !m_mode || m_mode->kind == FileViewerMode::Case::unavailable) {
        m_isFileLoading = false;
        Q_EMIT changed();
        return;
    }
    const QString root = m_mode->root;
    const qint64 limit = m_sizeLimit ? m_sizeLimit() : qint64(100) * 1048576;
    m_isFileLoading = true;
    const quint64 run = ++m_nextRun;
    m_loadRun = run;
    Q_EMIT changed();
    (void)runLoad(run, m_loadCancel, *m_selection, root, limit);
}

QCoro::Task<> FileViewerModel::runLoad(quint64 run, CancelToken cancel, Selection selection, QString root,
                                       qint64 limit)
{
    QPointer<FileViewerModel> self(this);
    const std::shared_ptr<RemoteFileService> service = m_service;
    Result<> outcome;
    if (selection.kind == Selection::Case::view) {
        const QString remotePath = root.endsWith(QLatin1Char('/')) ? root + selection.path
                                                                   : root + QLatin1Char('/') + selection.path;
        // Reports may come from a worker thread; each hops to the main thread
        // and is dropped once this load is no longer the current one.
        FetchProgress progress = [self, run](qint64 received, qint64 total) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, run, received, total] {
                    if (!self || self->m_loadRun != run)
                        return;
                    self->m_fileProgress = std::make_pair(received, total);
                    Q_EMIT self->changed();
                },
                Qt::QueuedConnection);
        };
        auto fetched = co_await service->fetch(remotePath, limit, progress, cancel);
        if (!self || cancel.isCancelled() || m_loadRun != run)
            co_return;
        if (!fetched) {
            outcome = std::unexpected(fetched.error());
        } else if (fetched->kind.kind == FileKind::Case::markdown || fetched->kind.kind == FileKind::Case::html) {
            m_openFile = *fetched;
            Q_EMIT changed();
            auto rendered = co_await service->renderCopy(*fetched, root, limit, cancel);
            if (!self || cancel.isCancelled() || m_loadRun != run)
                co_return;
            if (rendered)
                m_openFile = *rendered;
            else
                outcome = std::unexpected(rendered.error());
        } else {
            m_openFile = *fetched;
        }
    } else {
        const ChangedFile *match = nullptr;
        for (const ChangedFile &f : m_changed) {
            if (sameText(f.path, selection.path)) {
                match = &f;
                break;
            }
        }
        if (!match) {
            outcome = std::unexpected(FileViewerError::notFound(selection.path));
        } else {
            auto doc = co_await service->diff(root, *match);
            if (!self || cancel.isCancelled() || m_loadRun != run)
                co_return;
            if (doc)
                m_openDiff = *doc;
            else
                outcome = std::unexpected(doc.error());
        }
    }
    if (!outcome && !isCancelled(outcome.error()))
        m_fileError = outcome.error().message;
    m_fileProgress.reset();
    m_isFileLoading = false;
    m_loadRun = 0;
    Q_EMIT changed();
}

} // namespace kestrow::files

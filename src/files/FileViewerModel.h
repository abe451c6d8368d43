#pragma once

#include "files/FileRecords.h"
#include "files/RemoteFileService.h"

#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow::files {

// The state behind one workspace's file viewer: git changes or the directory
// tree of the pane's working directory, a name filter, and the one open file
// or diff. Main thread. Every assignment to a published field emits `changed`.
// Each kind of work (listing, load, filter) has one current run; a newer one
// cancels the older, which then publishes nothing.
class FileViewerModel : public QObject {
    Q_OBJECT
public:
    // The workspace's working directory on the host, or none; answers on the
    // main thread (the session's provider answers without suspending).
    using DirectoryProvider = std::function<QCoro::Task<std::optional<QString>>()>;
    // A provider from a plain function, as tests and simple callers have.
    static DirectoryProvider directoryFrom(std::function<std::optional<QString>()> current);
    using SizeLimitProvider = std::function<qint64()>;

    FileViewerModel(QString workspaceId, std::shared_ptr<RemoteFileService> service, DirectoryProvider cwdProvider,
                    SizeLimitProvider sizeLimit, QObject *parent = nullptr);
    ~FileViewerModel() override;

    const QString &workspaceId() const { return m_workspaceId; }
    const std::optional<FileViewerMode> &mode() const { return m_mode; }
    const QList<ChangedFile> &changedFiles() const { return m_changed; }
    const std::optional<DirectoryTree> &tree() const { return m_tree; }
    const QList<RemoteEntry> &entries() const { return m_entries; }
    const QString &query() const { return m_query; }
    const std::optional<QList<RemoteEntry>> &filtered() const { return m_filtered; }
    const QSet<QString> &expandedDirectories() const { return m_expanded; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &error() const { return m_error; }
    bool forcedDirectoryMode() const { return m_forcedDirectoryMode; }
    const std::optional<Selection> &selection() const { return m_selection; }
    const std::optional<FetchedFile> &openFile() const { return m_openFile; }
    const std::optional<DiffDocument> &openDiff() const { return m_openDiff; }
    bool isFileLoading() const { return m_isFileLoading; }
    const std::optional<std::pair<qint64, qint64>> &fileProgress() const { return m_fileProgress; }
    const std::optional<QString> &fileError() const { return m_fileError; }
    bool loaded() const { return m_loaded; }
    bool hasListTask() const { return m_listRun != 0; }
    bool showsChanges() const;
    const std::shared_ptr<RemoteFileService> &service() const { return m_service; }

    void reload();
    void setForcedDirectoryMode(bool forced);
    void setQuery(const QString &query);
    void setExpandedDirectories(QSet<QString> expanded);
    void setSelection(std::optional<Selection> selection);
    void reloadSelection();
    // What the workspace session does when it drops the model.
    void cancelTasks();

    // Entries whose last component contains the trimmed query, ignoring case
    // and diacritics.
    static QList<RemoteEntry> filterEntries(const QList<RemoteEntry> &entries, const QString &query);

Q_SIGNALS:
    void changed();

private:
    void relist();
    void adoptMode(const FileViewerMode &located);
    void scheduleFilter();
    void loadSelection();
    void startList(std::optional<FileViewerMode> mode, bool locate);
    QCoro::Task<> runList(quint64 run, CancelToken cancel, std::optional<FileViewerMode> mode, bool locate);
    QCoro::Task<Result<>> listContents(quint64 run, CancelToken cancel, FileViewerMode mode);
    QCoro::Task<Result<>> listTree(quint64 run, CancelToken cancel, QString root);
    QCoro::Task<> runFilter(quint64 run, QList<RemoteEntry> entries, QString query);
    QCoro::Task<> runLoad(quint64 run, CancelToken cancel, Selection selection, QString root, qint64 limit);

    QString m_workspaceId;
    std::optional<FileViewerMode> m_mode;
    QList<ChangedFile> m_changed;
    std::optional<DirectoryTree> m_tree;
    QList<RemoteEntry> m_entries;
    QString m_query;
    std::optional<QList<RemoteEntry>> m_filtered;
    QSet<QString> m_expanded;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    bool m_forcedDirectoryMode = false;
    std::optional<Selection> m_selection;
    std::optional<FetchedFile> m_openFile;
    std::optional<DiffDocument> m_openDiff;
    bool m_isFileLoading = false;
    std::optional<std::pair<qint64, qint64>> m_fileProgress;
    std::optional<QString> m_fileError;
    std::shared_ptr<RemoteFileService> m_service;
    DirectoryProvider m_cwdProvider;
    SizeLimitProvider m_sizeLimit;
    bool m_loaded = false;

    // The current run of each kind (0: none) and its switch; a run whose
    // number is no longer current publishes nothing.
    quint64 m_nextRun = 0;
    quint64 m_listRun = 0;
    quint64 m_loadRun = 0;
    quint64 m_filterRun = 0;
    CancelToken m_listCancel;
    CancelToken m_loadCancel;
};

} // namespace kestrow::files

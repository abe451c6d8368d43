#pragma once

#include "core/Result.h"
#include "platform/CloudKeyValueStore.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <optional>

namespace kestrow {

// The shared store as a folder of files, one per key, that the user shares
// between computers with a sync tool: `$XDG_DATA_HOME/Kestrow/sync/`.
//
// Every valid record in the folder is trusted by Server Mode, so the folder is
// refused (no entries, no writes, `problem()` says why) when it is a link, is
// not this user's or is open to others; the check runs again on every scan.
// Only names matching `^v1\.[A-Za-z0-9.-]{1,120}$` are read or written (not
// the atomic writer's ".tmp-<hex>" files); files that are not plain files,
// are over 64 KiB or are not UTF-8 are skipped.
//
// Entries are held in memory and rescanned when the folder changes (a
// QFileSystemWatcher on the folder, folded over `settleDelay`) and every
// `rescanInterval` besides, since watches can miss changes. Writes go to
// the files in order on a worker thread of the store's own; a scan leaves
// alone the keys whose writes are still under way. Destroying the store waits
// for the writes queued.
class FolderKeyValueStore : public CloudKeyValueStore {
    Q_OBJECT
public:
    static constexpr qsizetype maxFileSize = 64 * 1024;

    struct Options {
        std::chrono::milliseconds rescanInterval = std::chrono::seconds(30);
        std::chrono::milliseconds settleDelay = std::chrono::milliseconds(200);
    };

    explicit FolderKeyValueStore(QString folder, Options options, QObject *parent = nullptr);
    explicit FolderKeyValueStore(QString folder, QObject *parent = nullptr)
        : FolderKeyValueStore(std::move(folder), Options{}, parent)
    {
    }
    ~FolderKeyValueStore() override;

    // $XDG_DATA_HOME/Kestrow/sync
    static QString defaultFolder();
    // Whether a file name is one of the store's keys.
    static bool isStoreKey(const QString &name);

    QString folder() const { return m_folder; }
    // Why the folder is refused; none while it is in use.
    std::optional<QString> problem() const { return m_problem; }

    void setString(const std::optional<QString> &value, const QString &key) override;
    void removeObject(const QString &key) override;
    QVariantMap dictionaryRepresentation() const override;
    // Scans the folder now; emits changedExternally when entries changed.
    bool synchronize() override;
    // Waits until every write queued so far is on disk (tests, shutdown).
    void waitForWrites();

signals:
    // The folder became refused or usable again.
    void problemChanged();

private:
    void scan();
    Result<> checkFolder();
    void queueWrite(const QString &key, std::optional<QByteArray> bytes);
    void writeDone(const QString &key);

    QString m_folder;
    Options m_options;
    std::optional<QString> m_problem;
    QHash<QString, QString> m_entries;
    QHash<QString, int> m_pendingWrites;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QTimer m_rescan;
    QThreadPool m_writer;
};

} // namespace kestrow

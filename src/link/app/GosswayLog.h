#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class QThreadPool;

namespace kestrow {

// The application's one connection log: short event lines from the link
// library and the app's link code, kept to the last 400 and saved as
// "gossway-log.json" a moment after the last change. Main thread only.
class GosswayLog : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QUuid id;
        QDateTime date;
        qint64 handle = 0; // 0: a line of no tunnel or server
        QString line;

        // A new entry stamped now.
        static Entry make(qint64 handle, QString line);
        bool operator==(const Entry &) const = default;
    };

    static constexpr int maxEntries = 400;
    static constexpr qsizetype maxLineBytes = 2000;

    // A persistent log loads its file at once and saves `saveDelay` after
    // each change; tests pass their own file and a short delay.
    explicit GosswayLog(bool persistent, QString filePath = defaultFilePath(),
                        std::chrono::milliseconds saveDelay = std::chrono::seconds(1), QObject *parent = nullptr);
    ~GosswayLog() override;

    static GosswayLog &shared();
    // "gossway-log.json" in the application data folder (created 0700).
    static QString defaultFilePath();

    const QList<Entry> &entries() const { return m_entries; }
    void setEntries(QList<Entry> entries);

    void append(Entry entry);
    void clear();
    void scheduleSave();

    // Writes the list atomically (0600); failures are ignored.
    static void save(const QList<Entry> &entries, const QString &filePath);
    static QByteArray encode(const QList<Entry> &entries);
    // None when the document, or any entry in it, does not decode.
    static std::optional<QList<Entry>> decode(const QByteArray &bytes);
    // At most 1997 bytes of whole characters followed by "…".
    static QString cutLine(const QString &line);

    // How many saves have been written (tests).
    int writeCount() const { return m_writes->load(); }

signals:
    void entriesChanged();

private:
    void load();

    bool m_persistent;
    QString m_filePath;
    QList<Entry> m_entries;
    QTimer m_saveTimer;
    QList<Entry> m_snapshot;
    std::shared_ptr<std::atomic<int>> m_writes = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<QThreadPool> m_savePool;
};

// Registered with the library: copies the line at once and appends it to the
// shared log on the main thread.
void gosswayLogCallback(int64_t handle, const char *line);

} // namespace kestrow

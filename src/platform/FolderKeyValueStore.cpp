#include "platform/FolderKeyValueStore.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSyncFolder, "kestrow.sync.folder")

namespace kestrow {

namespace {

// The file's text, none when it is not a plain file, is too big or is not UTF-8.
std::optional<QString> readEntry(int dirFd, const QByteArray &name)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    QByteArray bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= FolderKeyValueStore::maxFileSize;
    if (ok) {
        // Read one byte past the limit: a file that grew meanwhile is still refused.
        bytes.resize(FolderKeyValueStore::maxFileSize + 1);
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        bytes.truncate(got);
        ok = ok && got <= FolderKeyValueStore::maxFileSize;
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    return text;
}

} // namespace

FolderKeyValueStore::FolderKeyValueStore(QString folder, Options options, QObject *parent)
    : CloudKeyValueStore(parent), m_folder(std::move(folder)), m_options(options), m_watcher(this)
{
    m_writer.setMaxThreadCount(1);
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_options.settleDelay);
    connect(&m_settle, &QTimer::timeout, this, &FolderKeyValueStore::scan);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { m_settle.start(); });
    m_rescan.setInterval(m_options.rescanInterval);
    connect(&m_rescan, &QTimer::timeout, this, &FolderKeyValueStore::scan);
    m_rescan.start();
    // A missing folder is made private; one that exists is only checked.
    if (!QFileInfo::exists(m_folder) && !QFileInfo(m_folder).isSymLink())
        (void)Paths::makePrivateFolder(m_folder);
    // Only in a folder that is ours alone: what a killed write of a key left.
    if (checkFolder())
        AtomicFile::removeLeftovers(m_folder, QStringLiteral("v1.*"));
    scan();
}

FolderKeyValueStore::~FolderKeyValueStore()
{
    m_writer.waitForDone();
}

QString FolderKeyValueStore::defaultFolder()
{
    return Paths::dataDir() + QStringLiteral("/sync");
}

bool FolderKeyValueStore::isStoreKey(const QString &name)
{
    static const QRegularExpression valid(QStringLiteral("^v1\\.[A-Za-z0-9.-]{1,120}$"));
    // The atomic writer's temporary files sit beside their targets.
    static const QRegularExpression temporary(QStringLiteral("\\.tmp-[0-9a-f]+$"));
    return valid.match(name).hasMatch() && !temporary.match(name).hasMatch();
}

Result<> FolderKeyValueStore::checkFolder()
{
    return Paths::checkPrivateFolder(m_folder);
}

void FolderKeyValueStore::scan()
{
    std::optional<QString> problem;
    QHash<QString, QString> found;
    if (auto checked = checkFolder(); !checked) {
        problem = checked.error().message;
    } else {
        if (!m_watcher.directories().contains(m_folder))
            m_watcher.addPath(m_folder);
        const int dirFd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) {
            problem = QStringLiteral("The sync folder %1 could not be opened.").arg(m_folder);
        } else {
            const QStringList names = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                               | QDir::NoDotAndDotDot);
            for (const QString &name : names) {
                if (!isStoreKey(name))
                    continue;
                if (auto text = readEntry(dirFd, QFile::encodeName(name)))
                    found.insert(name, *text);
            }
            ::close(dirFd);
        }
    }
    if (problem) {
        found.clear();
        if (!m_watcher.directories().isEmpty())
            m_watcher.removePaths(m_watcher.directories());
    }
    // A key still being written keeps what this process last gave it.
    for (auto it = m_pendingWrites.constBegin(); it != m_pendingWrites.constEnd(); ++it) {
        if (problem)
            break;
        if (auto mine = m_entries.constFind(it.key()); mine != m_entries.constEnd())
            found.insert(it.key(), *mine);
        else
            found.remove(it.key());
    }
    const bool problemChangedNow = problem != m_problem;
    if (problemChangedNow) {
        m_problem = problem;
        if (problem)
            qCWarning(lcSyncFolder).noquote() << *problem;
    }
    const bool entriesChanged = found != m_entries;
    m_entries = std::move(found);
    if (problemChangedNow)
        emit problemChanged();
    if (entriesChanged)
        emit changedExternally();
}

void FolderKeyValueStore::setString(const std::optional<QString> &value, const QString &key)
{
    if (!value) {
        removeObject(key);
        return;
    }
    QByteArray bytes = value->toUtf8();
    if (m_problem || !isStoreKey(key) || bytes.size() > maxFileSize || !value->isValidUtf16()) {
        // The key only: values may carry secrets.
        qCWarning(lcSyncFolder).noquote() << "not storing" << key;
        return;
    }
    m_entries.insert(key, *value);
    queueWrite(key, std::move(bytes));
}

void FolderKeyValueStore::removeObject(const QString &key)
{
    if (m_problem || !isStoreKey(key))
        return;
    m_entries.remove(key);
    queueWrite(key, std::nullopt);
}

QVariantMap FolderKeyValueStore::dictionaryRepresentation() const
{
    QVariantMap map;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

bool FolderKeyValueStore::synchronize()
{
    scan();
    return !m_problem;
}

void FolderKeyValueStore::waitForWrites()
{
    m_writer.waitForDone();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void FolderKeyValueStore::queueWrite(const QString &key, std::optional<QByteArray> bytes)
{
    ++m_pendingWrites[key];
    const QString path = m_folder + u'/' + key;
    FolderKeyValueStore *store = this;
    m_writer.start([store, folder = m_folder, path, key, bytes = std::move(bytes)] {
        // The folder may have changed since the last scan: never write through
        // a folder that is no longer ours alone.
        if (auto checked = Paths::checkPrivateFolder(folder); !checked) {
            qCWarning(lcSyncFolder).noquote() << checked.error().message;
        } else if (bytes) {
            if (auto written = AtomicFile::write(path, *bytes, 0600); !written)
                qCWarning(lcSyncFolder).noquote() << written.error().message;
        } else if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
            qCWarning(lcSyncFolder).noquote() << "could not remove" << path;
        }
        // The store outlives this work (its destructor waits for it); the
        // call is dropped if the store is gone before it runs.
        QMetaObject::invokeMethod(store, [store, key] { store->writeDone(key); }, Qt::QueuedConnection);
    });
}

void FolderKeyValueStore::writeDone(const QString &key)
{
    auto it = m_pendingWrites.find(key);
    if (it != m_pendingWrites.end() && --*it <= 0)
        m_pendingWrites.erase(it);
}

} // namespace kestrow

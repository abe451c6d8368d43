#include "platform/UserDefaults.h"

#include "platform/Paths.h"
#include "platform/AtomicFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDefaults, "kestrow.platform.defaults")

namespace kestrow {

namespace {
QMutex &registryMutex()
{
    static QMutex m;
    return m;
}
std::map<QString, std::weak_ptr<UserDefaults>> &registry()
{
    static std::map<QString, std::weak_ptr<UserDefaults>> r;
    return r;
}
// The settings folders whose lock this process holds, with the open lock
// file. Held until the process ends: two stores of one process share it.
QMutex &folderLockMutex()
{
    static QMutex m;
    return m;
}
std::map<QString, int> &heldFolderLocks()
{
    static std::map<QString, int> held;
    return held;
}
} // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    return forFile(Paths::configDir() + QStringLiteral("/defaults.json"));
}

std::shared_ptr<UserDefaults> UserDefaults::forFile(const QString &path)
{
    const QString key = QFileInfo(path).absoluteFilePath();
    QMutexLocker lock(&registryMutex());
    auto &slot = registry()[key];
    if (auto existing = slot.lock())
        return existing;
    std::shared_ptr<UserDefaults> store(new UserDefaults(key));
    store->load();
    slot = store;
    return store;
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory()
{
    return std::shared_ptr<UserDefaults>(new UserDefaults(QString()));
}

void UserDefaults::resetSharedStoresForTesting()
{
    QMutexLocker lock(&registryMutex());
    registry().clear();
}

UserDefaults::UserDefaults(QString path) : m_path(std::move(path)) {}
UserDefaults::~UserDefaults() = default;

// Every write replaces the whole document, so a second process writing the
// same file would drop the first one's changes: the first process to open the
// folder's settings keeps them, and a later one only reads.
bool UserDefaults::lockFolder()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    QMutexLocker lock(&folderLockMutex());
    auto &held = heldFolderLocks();
    if (held.count(folder))
        return true;
    (void)::mkdir(QFile::encodeName(folder).constData(), 0700);
    const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/settings.lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return true; // a folder we cannot write to: the writes fail and say so
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return !busy;
    }
    held[folder] = fd;
    // No write of ours is under way now: what a killed writer left is garbage.
    AtomicFile::removeLeftovers(folder, QFileInfo(m_path).fileName(), std::chrono::seconds(0));
    return true;
}

void UserDefaults::load()
{
    if (m_path.isEmpty())
        return;
    if (!lockFolder()) {
        qCWarning(lcDefaults) << "another process holds the settings in" << QFileInfo(m_path).absolutePath();
        m_writeBlocked = true;
        m_blockedReason = QStringLiteral("Another Kestrow is already using the settings in %1. "
                                         "Changes made in this one are not being saved.")
                              .arg(QFileInfo(m_path).absolutePath());
    }
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable is not the same as corrupt: keep the file, start empty in
        // memory, and refuse to overwrite it until it can be read.
        qCWarning(lcDefaults) << "cannot read" << m_path << file.errorString();
        m_writeBlocked = true;
        m_blockedReason = QStringLiteral("Kestrow could not read its settings file %1 (%2), so it started "
                                         "with empty settings. Changes are not being saved, so that the "
                                         "file is kept as it is.")
                              .arg(m_path, file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.trimmed().isEmpty())
        return;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        m_doc = doc.object();
        return;
    }
    // A corrupt document is set aside under a name of its own so nothing is
    // lost, and the store starts empty.
    const QString aside = m_path + QStringLiteral(".corrupt-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (m_writeBlocked) {
        // Not ours to move: the process holding the folder decides.
        qCWarning(lcDefaults) << "corrupt defaults left in place" << m_path;
    } else if (QFile::rename(m_path, aside)) {
        m_setAside = aside;
        qCWarning(lcDefaults) << "corrupt defaults moved to" << aside;
    } else {
        qCWarning(lcDefaults) << "corrupt defaults could not be moved aside" << m_path;
    }
}

void UserDefaults::save()
{
    if (m_path.isEmpty() || m_writeBlocked)
        return;
    const QByteArray bytes = QJsonDocument(m_doc).toJson(QJsonDocument::Indented);
    auto written = AtomicFile::write(m_path, bytes, 0600);
    const QString error = written ? QString() : written.error().message;
    if (!written)
        qCWarning(lcDefaults) << "cannot write" << m_path << error;
    if (error != m_writeError) {
        m_writeError = error;
        emit problemChanged();
    }
}

QString UserDefaults::problem() const
{
    QStringList sentences;
    if (!m_setAside.isEmpty())
        sentences << QStringLiteral("Kestrow's settings file was damaged, so Kestrow started with empty "
                                    "settings. The damaged file was moved to %1.")
                         .arg(m_setAside);
    if (m_writeBlocked)
        sentences << m_blockedReason;
    else if (!m_writeError.isEmpty())
        sentences << QStringLiteral("%1. Changes to your settings are not being saved until this is fixed.")
                         .arg(m_writeError);
    return sentences.join(QLatin1Char(' '));
}

void UserDefaults::setValues(const QList<std::pair<QString, QJsonValue>> &values)
{
    QStringList changed;
    for (const auto &[key, value] : values) {
        if (value.isUndefined()) {
            if (!m_doc.contains(key))
                continue;
            m_doc.remove(key);
            changed << key;
        } else {
            m_doc.insert(key, value);
            changed << key;
        }
    }
    if (changed.isEmpty())
        return;
    save();
    for (const QString &key : std::as_const(changed))
        emit valueChanged(key);
}

bool UserDefaults::contains(const QString &key) const
{
    return m_doc.contains(key);
}

QJsonValue UserDefaults::value(const QString &key) const
{
    auto it = m_doc.constFind(key);
    return it == m_doc.constEnd() ? QJsonValue(QJsonValue::Undefined) : *it;
}

void UserDefaults::setValue(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined()) {
        remove(key);
        return;
    }
    m_doc.insert(key, value);
    save();
    emit valueChanged(key);
}

void UserDefaults::remove(const QString &key)
{
    if (!m_doc.contains(key))
        return;
    m_doc.remove(key);
    save();
    emit valueChanged(key);
}

std::optional<bool> UserDefaults::boolValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (v.isBool())
        return v.toBool();
    return std::nullopt;
}

std::optional<qint64> UserDefaults::integerValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d < -9.2e18 || d > 9.2e18 || d != static_cast<double>(static_cast<qint64>(d)))
        return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<double> UserDefaults::doubleValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (v.isDouble())
        return v.toDouble();
    return std::nullopt;
}

std::optional<QString> UserDefaults::stringValue(const QString &key) const
{
    const QJsonValue v = value(key);
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

} // namespace kestrow

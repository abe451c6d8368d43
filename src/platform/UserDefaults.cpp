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
#include <map>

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

void UserDefaults::load()
{
    if (m_path.isEmpty())
        return;
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable is not the same as corrupt: keep the file, start empty in
        // memory, and refuse to overwrite it until it can be read.
        qCWarning(lcDefaults) << "cannot read" << m_path << file.errorString();
        m_writeError = file.errorString();
        m_writeBlocked = true;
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
    if (QFile::rename(m_path, aside)) {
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
    m_writeError = written ? QString() : written.error().message;
    if (!written)
        qCWarning(lcDefaults) << "cannot write" << m_path << m_writeError;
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

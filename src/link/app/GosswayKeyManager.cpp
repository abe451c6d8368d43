#include "link/app/GosswayKeyManager.h"

#include "connections/KeyDirectories.h"
#include "connections/KeychainStore.h"
#include "connections/TextTrim.h"
#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "platform/AtomicFile.h"
#include "platform/BlockingPool.h"
#include "platform/Paths.h"
#include "platform/DefaultsList.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kestrow {

namespace {

class ManagerDirectory : public GosswayKeyDirectory {
public:
    explicit ManagerDirectory(const GosswayKeyManager *manager) : m_manager(manager) {}
    std::optional<GosswayKeyRef> gosswayKey(const QUuid &id) const override
    {
        auto key = m_manager ? m_manager->key(id) : std::nullopt;
        if (!key)
            return std::nullopt;
        return GosswayKeyRef{key->id, key->name, key->publicKey};
    }

private:
    QPointer<const GosswayKeyManager> m_manager;
};

} // namespace

QString GosswayKeyError::description() const
{
    switch (kind) {
    case Kind::invalid: return QStringLiteral("Couldn't read this Gossway key. ") + message;
    case Kind::keychainWriteFailed:
        return QStringLiteral("The key was valid but couldn't be saved to the login keyring. Please try again.");
    case Kind::fileSystem: return message;
    }
    return {};
}

GosswayKeyManager &GosswayKeyManager::shared()
{
    static GosswayKeyManager *manager = [] {
        auto *m = new GosswayKeyManager(UserDefaults::standard());
        setGosswayKeyDirectory(m->directory());
        return m;
    }();
    return *manager;
}

std::shared_ptr<const GosswayKeyDirectory> GosswayKeyManager::directory() const
{
    return std::make_shared<ManagerDirectory>(this);
}

GosswayKeyManager::GosswayKeyManager(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults))
{
    load();
}

void GosswayKeyManager::setKeys(QList<GosswayKey> keys)
{
    m_keys = std::move(keys);
    emit keysChanged();
}

void GosswayKeyManager::load()
{
    DefaultsList stored(m_defaults, QLatin1String(saveKey));
    if (!stored.isPresent())
        return;
    // One damaged record costs that record: the others keep working.
    QList<GosswayKey> list = stored.read<GosswayKey>(&GosswayKey::fromJson);
    std::stable_sort(list.begin(), list.end(),
                     [](const GosswayKey &a, const GosswayKey &b) { return a.createdAt > b.createdAt; });
    setKeys(std::move(list));
}

void GosswayKeyManager::save()
{
    QJsonArray array;
    for (const GosswayKey &key : m_keys)
        array.append(key.toJson());
    DefaultsList(m_defaults, QLatin1String(saveKey)).write(array);
}

std::optional<GosswayKey> GosswayKeyManager::key(const QUuid &id) const
{
    for (const GosswayKey &k : m_keys)
        if (k.id == id)
            return k;
    return std::nullopt;
}

std::optional<GosswayKey> GosswayKeyManager::defaultKey() const
{
    for (const GosswayKey &k : m_keys)
        if (k.isDefault)
            return k;
    if (!m_keys.isEmpty())
        return m_keys.first();
    return std::nullopt;
}

QString GosswayKeyManager::defaultName() const
{
    QString host = QSysInfo::machineHostName();
    if (host.isEmpty())
        host = QStringLiteral("This Computer");
    const QString base = host + QStringLiteral(" gossway");
    const auto taken = [&](const QString &name) {
        return std::any_of(m_keys.begin(), m_keys.end(), [&](const GosswayKey &k) { return k.name == name; });
    };
    if (!taken(base))
        return base;
    for (int n = 2;; ++n) {
        const QString candidate = base + u' ' + QString::number(n);
        if (!taken(candidate))
            return candidate;
    }
}

GosswayKeyResult<GosswayKey> GosswayKeyManager::generateKey(const QString &name)
{
    gosswaySetUp();
    char *text = gossway_genkey();
    auto result = takeGosswayResult(text, nullptr);
    GosswayResult<GosswayKeyPair> pair = result ? decodeGosswayJSON<GosswayKeyPair>(*result)
                                                : GosswayResult<GosswayKeyPair>(std::unexpected(result.error()));
    if (!pair)
        return std::unexpected(GosswayKeyError::invalid(pair.error().description()));
    return storePair(name, *pair);
}

GosswayKeyResult<GosswayKey> GosswayKeyManager::importKey(const QString &name, const QString &keyText)
{
    const QString trimmed = keyText.trimmed();
    if (trimmed.isEmpty())
        return std::unexpected(GosswayKeyError::invalid(QStringLiteral("The key is empty.")));
    auto pair = gosswayKeyInfo(trimmed);
    if (!pair)
        return std::unexpected(GosswayKeyError::invalid(pair.error().description()));
    for (const GosswayKey &existing : m_keys) {
        if (existing.publicKey != pair->publicKey)
            continue;
        // A re-import: it restores a private part missing from the keychain.
        if (!keychainWrite(pair->privateKey, KeychainAccount::gosswayKeyPrivate(existing.id)))
            return std::unexpected(GosswayKeyError::keychainWriteFailed());
        return existing;
    }
    return storePair(name, *pair);
}

GosswayKeyResult<GosswayKey> GosswayKeyManager::storePair(const QString &name, const GosswayKeyPair &pair)
{
    QString keyName = text::trimSpacesAndTabs(name);
    if (keyName.isEmpty())
        keyName = defaultName();
    GosswayKey key{QUuid::createUuid(), keyName, pair.publicKey, m_keys.isEmpty(), QDateTime::currentDateTimeUtc()};
    const QString account = KeychainAccount::gosswayKeyPrivate(key.id);
    if (!keychainWrite(pair.privateKey, account))
        return std::unexpected(GosswayKeyError::keychainWriteFailed());
    auto readBack = keychainRead(account);
    if (!readBack || !*readBack || **readBack != pair.privateKey)
        return std::unexpected(GosswayKeyError::keychainWriteFailed());

    QList<GosswayKey> keys = m_keys;
    if (key.isDefault)
        for (GosswayKey &other : keys)
            other.isDefault = false;
    keys.prepend(key);
    setKeys(std::move(keys));
    save();
    return key;
}

void GosswayKeyManager::rename(const QUuid &id, const QString &name)
{
    const QString trimmed = text::trimSpacesAndTabs(name);
    if (trimmed.isEmpty())
        return;
    QList<GosswayKey> keys = m_keys;
    for (GosswayKey &k : keys) {
        if (k.id == id) {
            k.name = trimmed;
            setKeys(std::move(keys));
            save();
            return;
        }
    }
}

void GosswayKeyManager::makeDefault(const QUuid &id)
{
    QList<GosswayKey> keys = m_keys;
    for (GosswayKey &k : keys)
        k.isDefault = k.id == id;
    setKeys(std::move(keys));
    save();
}

void GosswayKeyManager::ensureDefault()
{
    if (m_keys.isEmpty())
        return;
    if (std::none_of(m_keys.begin(), m_keys.end(), [](const GosswayKey &k) { return k.isDefault; }))
        m_keys.first().isDefault = true;
}

void GosswayKeyManager::forgetPrivateParts(const QStringList &accounts)
{
    // The keyring may hang until its deadline: asked on the pool for blocking
    // calls. Each account names one key's id, never written again once the
    // key is gone, so nothing later can race this removal.
    if (accounts.isEmpty())
        return;
    BlockingPool::run([accounts] {
        for (const QString &account : accounts)
            (void)keychainDelete(account);
    });
}

void GosswayKeyManager::deleteKey(const QUuid &id)
{
    forgetPrivateParts({KeychainAccount::gosswayKeyPrivate(id)});
    m_keys.removeIf([&](const GosswayKey &k) { return k.id == id; });
    ensureDefault();
    emit keysChanged();
    save();
}

void GosswayKeyManager::remove(const QSet<int> &positions)
{
    QList<GosswayKey> kept;
    QStringList gone;
    for (int i = 0; i < m_keys.size(); ++i) {
        if (positions.contains(i))
            gone.append(KeychainAccount::gosswayKeyPrivate(m_keys[i].id));
        else
            kept.append(m_keys[i]);
    }
    forgetPrivateParts(gone);
    m_keys = std::move(kept);
    ensureDefault();
    emit keysChanged();
    save();
}

QString GosswayKeyManager::cliKeysDirectory()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || !base.startsWith(u'/'))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/gossway/keys");
}

namespace {
QString cliKeyPath(const GosswayKey &key)
{
    return GosswayKeyManager::cliKeysDirectory() + u'/' + key.nodeName() + QStringLiteral(".private.json");
}
} // namespace

std::optional<GosswayKeyManager::CLIKeyFile> GosswayKeyManager::cliKeyReplacedBy(const GosswayKey &key) const
{
    const QString path = cliKeyPath(key);
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Key files are small; a larger one is not a key file.
    const auto pair = gosswayKeyInfo(QString::fromUtf8(file.read(64 * 1024)));
    if (pair && pair->publicKey == key.publicKey)
        return std::nullopt;
    return CLIKeyFile{path, pair ? std::optional<QString>(pair->publicKey) : std::nullopt};
}

GosswayKeyResult<QString> GosswayKeyManager::exportForCLI(const GosswayKey &key, QString *backupPath)
{
    const auto fileJSON = key.keyFileJSON();
    if (!fileJSON)
        return std::unexpected(GosswayKeyError::invalid(QStringLiteral("The private key is missing from the login keyring.")));
    const QString folder = cliKeysDirectory();
    if (auto made = Paths::makePrivateFolder(folder); !made)
        return std::unexpected(GosswayKeyError::fileSystem(made.error().message));
    // A folder that was there already is used only when nobody else can reach
    // it: another user could read the key or swap the file under us.
    if (auto checked = Paths::checkPrivateFolder(folder); !checked)
        return std::unexpected(GosswayKeyError::fileSystem(checked.error().message));
    // What a killed write of a key file or its copy left; the tool's own files are left alone.
    AtomicFile::removeLeftovers(folder, QStringLiteral("*.private.json*"));
    const QString path = cliKeyPath(key);
    if (cliKeyReplacedBy(key)) {
        // The tool's own key is kept: servers that allowed it go on knowing it.
        QFile old(path);
        const QString backup =
            path + QStringLiteral(".replaced-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        if (!old.open(QIODevice::ReadOnly))
            return std::unexpected(GosswayKeyError::fileSystem(
                QStringLiteral("Could not read %1: %2").arg(path, old.errorString())));
        if (auto kept = AtomicFile::write(backup, old.readAll(), 0600); !kept)
            return std::unexpected(GosswayKeyError::fileSystem(kept.error().message));
        if (backupPath)
            *backupPath = backup;
    }
    if (auto written = AtomicFile::write(path, fileJSON->toUtf8(), 0600); !written)
        return std::unexpected(GosswayKeyError::fileSystem(written.error().message));
    // The umask may have taken bits from the new file; the tool wants exactly 0600.
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0) {
        const int e = errno;
        return std::unexpected(GosswayKeyError::fileSystem(
            QStringLiteral("Could not set the permissions of %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(e)))));
    }
    return path;
}

QList<std::pair<QString, QString>> GosswayKeyManager::importableCLIKeys() const
{
    static const QString suffix = QStringLiteral(".private.json");
    QList<std::pair<QString, QString>> out;
    const QDir dir(cliKeysDirectory());
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QString fileName = entry.fileName();
        if (!fileName.endsWith(suffix))
            continue;
        QFile file(entry.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Key files are small; a larger one is not a key file.
        const QByteArray bytes = file.read(64 * 1024);
        auto pair = gosswayKeyInfo(QString::fromUtf8(bytes));
        if (!pair)
            continue;
        if (std::any_of(m_keys.begin(), m_keys.end(), [&](const GosswayKey &k) { return k.publicKey == pair->publicKey; }))
            continue;
        out.append({fileName.chopped(suffix.size()), entry.absoluteFilePath()});
    }
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

} // namespace kestrow

#include "ssh/client/KnownHostKeys.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <sys/stat.h>

namespace kestrow::ssh {

KnownHostKeys::KnownHostKeys(QString filePath) : m_path(std::move(filePath))
{
    const QFileInfo file(m_path);
    AtomicFile::removeLeftovers(file.absolutePath(), file.fileName());
}

std::shared_ptr<KnownHostKeys> KnownHostKeys::shared()
{
    static auto store = std::make_shared<KnownHostKeys>(Paths::dataDir() + QStringLiteral("/known_host_keys.json"));
    return store;
}

QString KnownHostKeys::entryName(const QString &host, int port)
{
    // Bracketed like OpenSSH so "::1" stays unambiguous. One arg call: a host
    // may hold "%2" (an IPv6 zone).
    return QStringLiteral("[%1]:%2").arg(host.toLower(), QString::number(port));
}

QString KnownHostKeys::fingerprint(const Key &key)
{
    const auto blob = QByteArray::fromBase64Encoding(key.base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!blob || blob.decoded.isEmpty())
        return {};
    return QStringLiteral("SHA256:")
        + QString::fromLatin1(QCryptographicHash::hash(blob.decoded, QCryptographicHash::Sha256)
                                  .toBase64(QByteArray::OmitTrailingEquals));
}

QString KnownHostKeys::changedKeyMessage(const QString &host, int port, const Key &offered,
                                         const std::optional<Key> &pinned)
{
    const QString name = port == 22 ? host : QStringLiteral("%1:%2").arg(host, QString::number(port));
    QString text = QStringLiteral("The host key of %1 has changed since the last connection. The connection was refused.")
                       .arg(name);
    text += QStringLiteral("\nThe host now offers: %1 %2").arg(offered.type, fingerprint(offered));
    if (pinned)
        text += QStringLiteral("\nThe key pinned for it: %1 %2").arg(pinned->type, fingerprint(*pinned));
    return text;
}

QString KnownHostKeys::damagedFileMessage(const QString &filePath)
{
    return QStringLiteral("The file of known host keys %1 can't be read, so no host key can be checked. "
                          "Connections are refused until it is repaired or removed.")
        .arg(filePath);
}

SshResult<QJsonObject> KnownHostKeys::load() const
{
    struct stat st {};
    if (::lstat(QFile::encodeName(m_path).constData(), &st) != 0 && errno == ENOENT)
        return QJsonObject{};
    const auto damaged = [this] {
        return sshFail(SshErrorKind::HostKeyStoreUnusable, damagedFileMessage(m_path));
    };
    QFile f(m_path);
    if (!QFileInfo(m_path).isFile() || !f.open(QIODevice::ReadOnly))
        return damaged();
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return damaged();
    // Every entry is {"type": text, "key": text}; anything else is not ours.
    const QJsonObject all = doc.object();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        if (!it.value().isObject() || !entry.value(QLatin1String("type")).isString()
            || !entry.value(QLatin1String("key")).isString() || entry.value(QLatin1String("key")).toString().isEmpty())
            return damaged();
    }
    return all;
}

bool KnownHostKeys::save(const QJsonObject &all) const
{
    (void)Paths::makePrivateFolder(QFileInfo(m_path).absolutePath());
    return AtomicFile::write(m_path, QJsonDocument(all).toJson(QJsonDocument::Indented), 0600).has_value();
}

std::optional<KnownHostKeys::Key> KnownHostKeys::pinned(const QString &host, int port) const
{
    std::lock_guard lock(m_mutex);
    const auto all = load();
    if (!all)
        return std::nullopt;
    const QJsonObject entry = all->value(entryName(host, port)).toObject();
    if (entry.isEmpty())
        return std::nullopt;
    return Key{entry.value(QLatin1String("type")).toString(), entry.value(QLatin1String("key")).toString()};
}

SshResult<void> KnownHostKeys::check() const
{
    std::lock_guard lock(m_mutex);
    const auto all = load();
    if (!all)
        return sshFail(all.error());
    return {};
}

SshResult<void> KnownHostKeys::checkAndPin(const QString &host, int port, const Key &key)
{
    std::lock_guard lock(m_mutex);
    auto loaded = load();
    if (!loaded)
        return sshFail(loaded.error());
    QJsonObject &all = *loaded;
    const QString name = entryName(host, port);
    const QJsonObject entry = all.value(name).toObject();
    if (!entry.isEmpty()) {
        if (entry.value(QLatin1String("type")).toString() == key.type
            && entry.value(QLatin1String("key")).toString() == key.base64)
            return {};
        const Key stored{entry.value(QLatin1String("type")).toString(), entry.value(QLatin1String("key")).toString()};
        SshError e = SshError::make(SshErrorKind::HostKeyChanged, changedKeyMessage(host, port, key, stored));
        e.host = host;
        e.port = port;
        e.hostKeyType = key.type;
        e.hostKeyBase64 = key.base64;
        return sshFail(e);
    }
    all.insert(name, QJsonObject{{QStringLiteral("type"), key.type}, {QStringLiteral("key"), key.base64}});
    save(all); // a store that cannot be written still lets this connection through
    return {};
}

SshResult<void> KnownHostKeys::replace(const QString &host, int port, const Key &key)
{
    std::lock_guard lock(m_mutex);
    auto all = load();
    if (!all)
        return sshFail(all.error()); // a damaged file is never overwritten
    all->insert(entryName(host, port),
                QJsonObject{{QStringLiteral("type"), key.type}, {QStringLiteral("key"), key.base64}});
    if (!save(*all))
        return sshFail(SshErrorKind::HostKeyStoreUnusable,
                       QStringLiteral("The new host key could not be saved in %1.").arg(m_path));
    return {};
}

void KnownHostKeys::forget(const QString &host, int port)
{
    std::lock_guard lock(m_mutex);
    auto all = load();
    if (!all)
        return; // a damaged file is never overwritten
    all->remove(entryName(host, port));
    save(*all);
}

} // namespace kestrow::ssh

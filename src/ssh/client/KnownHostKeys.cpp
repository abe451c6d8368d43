#include "ssh/client/KnownHostKeys.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace kestrow::ssh {

KnownHostKeys::KnownHostKeys(QString filePath) : m_path(std::move(filePath)) {}

std::shared_ptr<KnownHostKeys> KnownHostKeys::shared()
{
    static auto store = std::make_shared<KnownHostKeys>(Paths::dataDir() + QStringLiteral("/known_host_keys.json"));
    return store;
}

QString KnownHostKeys::entryName(const QString &host, int port)
{
    // Bracketed like OpenSSH so "::1" stays unambiguous.
    return QStringLiteral("[%1]:%2").arg(host.toLower()).arg(port);
}

QString KnownHostKeys::changedKeyMessage(const QString &host, int port)
{
    const QString name = port == 22 ? host : QStringLiteral("%1:%2").arg(host).arg(port);
    return QStringLiteral("The host key of %1 has changed since the last connection. The connection was refused.")
        .arg(name);
}

QJsonObject KnownHostKeys::load() const
{
    QFile f(m_path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

bool KnownHostKeys::save(const QJsonObject &all) const
{
    (void)Paths::makePrivateFolder(QFileInfo(m_path).absolutePath());
    return AtomicFile::write(m_path, QJsonDocument(all).toJson(QJsonDocument::Indented), 0600).has_value();
}

std::optional<KnownHostKeys::Key> KnownHostKeys::pinned(const QString &host, int port) const
{
    std::lock_guard lock(m_mutex);
    const QJsonObject entry = load().value(entryName(host, port)).toObject();
    if (entry.isEmpty())
        return std::nullopt;
    return Key{entry.value(QLatin1String("type")).toString(), entry.value(QLatin1String("key")).toString()};
}

SshResult<void> KnownHostKeys::checkAndPin(const QString &host, int port, const Key &key)
{
    std::lock_guard lock(m_mutex);
    QJsonObject all = load();
    const QString name = entryName(host, port);
    const QJsonObject entry = all.value(name).toObject();
    if (!entry.isEmpty()) {
        if (entry.value(QLatin1String("type")).toString() == key.type
            && entry.value(QLatin1String("key")).toString() == key.base64)
            return {};
        SshError e = SshError::make(SshErrorKind::HostKeyChanged, changedKeyMessage(host, port));
        e.host = host;
        e.port = port;
        return sshFail(e);
    }
    all.insert(name, QJsonObject{{QStringLiteral("type"), key.type}, {QStringLiteral("key"), key.base64}});
    save(all); // a store that cannot be written still lets this connection through
    return {};
}

void KnownHostKeys::forget(const QString &host, int port)
{
    std::lock_guard lock(m_mutex);
    QJsonObject all = load();
    all.remove(entryName(host, port));
    save(all);
}

} // namespace kestrow::ssh

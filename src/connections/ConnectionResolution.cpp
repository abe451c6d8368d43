// Turning a saved connection into the record a session connects with.
#include "connections/KeyDirectories.h"
#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"

#include <QDateTime>

namespace kestrow {

namespace {

using Resolved = std::expected<SSHConnectionInfo, ConnectionResolveError>;

std::unexpected<ConnectionResolveError> failWith(ConnectionResolveError::Kind kind)
{
    return std::unexpected(ConnectionResolveError{kind, {}});
}

std::unexpected<ConnectionResolveError> keychainFailure(const Error &error)
{
    return std::unexpected(ConnectionResolveError{ConnectionResolveError::Kind::KeychainUnavailable, error.message});
}

std::optional<QString> absolutePath(const std::optional<QString> &path)
{
    if (path && path->startsWith(u'/') && path->size() > 1)
        return path;
    return std::nullopt;
}

} // namespace

Resolved SavedConnectionsManager::resolveConnection(const SavedConnection &entry) const
{
    return resolveConnection(entry, [](const QString &account) { return keychainRead(account); });
}

Resolved SavedConnectionsManager::resolveConnection(const SavedConnection &entry, const SecretReader &keychainRead) const
{
    SSHConnectionInfo info;
    info.id = QUuid::createUuid();
    info.connectedAt = QDateTime::currentDateTimeUtc();
    info.displayName = entry.name;

    if (entry.isLocalhost) {
        info.host = QStringLiteral("127.0.0.1");
        info.port = 22;
        info.username = loginName();
        info.authMethod = SSHConnectionInfo::AuthMethod::none();
        info.transport = SSHConnectionInfo::Transport::local();
        info.quorlPath = absolutePath(bundledQuorlPath ? bundledQuorlPath() : std::nullopt);
        return info;
    }

    // 1. The login. A keyring that can't be read is reported as such: the
    // secret may well still be stored.
    switch (entry.authType) {
    case SavedConnection::AuthType::Password: {
        auto password = keychainRead(KeychainAccount::savedConnectionPassword(entry.id));
        if (!password)
            return keychainFailure(password.error());
        if (!*password)
            return failWith(ConnectionResolveError::Kind::PasswordMissing);
        info.authMethod = SSHConnectionInfo::AuthMethod::password(**password);
        break;
    }
    case SavedConnection::AuthType::PrivateKey: {
        const auto key = entry.keyId ? sshKeyDirectory().sshKey(*entry.keyId) : std::nullopt;
        if (!key)
            return failWith(ConnectionResolveError::Kind::SSHKeyMissing);
        auto privateKey = keychainRead(KeychainAccount::sshKeyPrivate(key->id));
        if (!privateKey)
            return keychainFailure(privateKey.error());
        if (!*privateKey)
            return failWith(ConnectionResolveError::Kind::SSHKeyMissing);
        auto passphrase = keychainRead(KeychainAccount::sshKeyPassphrase(key->id));
        if (!passphrase)
            return keychainFailure(passphrase.error());
        info.authMethod = SSHConnectionInfo::AuthMethod::privateKey(**privateKey, *passphrase);
        break;
    }
    case SavedConnection::AuthType::None:
        info.authMethod = SSHConnectionInfo::AuthMethod::none();
        break;
    }

    // 2. The transport.
    std::optional<QString> gosswayPublicKey;
    if (entry.transport == SavedConnection::Transport::Direct) {
        info.transport = SSHConnectionInfo::Transport::direct();
    } else if (!entry.gosswayKeyId) {
        info.transport = SSHConnectionInfo::Transport::gossway(std::nullopt, std::nullopt);
    } else {
        const auto key = gosswayKeyDirectory().gosswayKey(*entry.gosswayKeyId);
        if (!key)
            return failWith(ConnectionResolveError::Kind::GosswayKeyMissing);
        auto privateKey = keychainRead(KeychainAccount::gosswayKeyPrivate(key->id));
        if (!privateKey)
            return keychainFailure(privateKey.error());
        if (!*privateKey)
            return failWith(ConnectionResolveError::Kind::GosswayKeyMissing);
        info.transport = SSHConnectionInfo::Transport::gossway(**privateKey, key->name);
        gosswayPublicKey = key->publicKey;
    }

    // 3. One of the user's own Macs.
    info.host = entry.host;
    if (entry.cloudServerId) {
        const auto record = cloudMac ? cloudMac(*entry.cloudServerId) : std::nullopt;
        if (record && !record->address.isEmpty())
            info.host = record->address;
        info.myMac = makeMyMacContext(entry, record, gosswayPublicKey);
        info.quorlPath = absolutePath(info.myMac->quorlPath);
    }

    info.port = entry.port;
    info.username = entry.username;
    info.agentForwarding = entry.agentForwardingConfig();
    return info;
}

Resolved SavedConnectionsManager::resolveById(const QUuid &id) const
{
    const auto entry = connection(id);
    if (!entry)
        return failWith(ConnectionResolveError::Kind::SavedConnectionMissing);
    return resolveConnection(*entry);
}

CredentialNeed credentialNeed(const SavedConnection &entry)
{
    using Kind = CredentialNeed::Kind;
    if (entry.isLocalhost)
        return {};
    switch (entry.authType) {
    case SavedConnection::AuthType::Password:
        return {Kind::item, KeychainAccount::savedConnectionPassword(entry.id)};
    case SavedConnection::AuthType::PrivateKey:
        if (const auto key = entry.keyId ? sshKeyDirectory().sshKey(*entry.keyId) : std::nullopt)
            return {Kind::item, KeychainAccount::sshKeyPrivate(key->id)};
        return {Kind::missing, {}};
    case SavedConnection::AuthType::None:
        break;
    }
    return {};
}

} // namespace kestrow

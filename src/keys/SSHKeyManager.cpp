#include "keys/SSHKeyManager.h"

#include "connections/TextTrim.h"
#include "keys/KeysKeychain.h"
#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QLoggingCategory>

#include <algorithm>

namespace kestrow {

Q_LOGGING_CATEGORY(lcKeyStore, "kestrow.keys.store")

using keys_detail::deleteSecret;
using keys_detail::readSecret;
using keys_detail::writeSecret;

namespace {

// Writes a secret and reads it back; true only when the keychain holds it.
bool writeVerified(const QString &value, const QString &account)
{
    if (!writeSecret(value, account))
        return false;
    const auto stored = readSecret(account);
    return stored && *stored == value;
}

} // namespace

SSHKeyManager &SSHKeyManager::shared()
{
    static SSHKeyManager *instance = new SSHKeyManager(UserDefaults::standard());
    return *instance;
}

SSHKeyManager::SSHKeyManager(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults))
{
    load();
}

void SSHKeyManager::load()
{
    const QJsonValue stored = m_defaults->value(QString::fromLatin1(saveKey));
    if (!stored.isArray())
        return;
    QList<SSHKey> keys;
    int dropped = 0;
    // One damaged record costs that record, not the list.
    for (const QJsonValue &element : stored.toArray()) {
        Result<SSHKey> key = element.isObject() ? SSHKey::fromJson(element.toObject()) : fail(QString());
        if (key)
            keys.append(*key);
        else
            ++dropped;
    }
    if (dropped)
        qCWarning(lcKeyStore) << "dropped" << dropped << "unreadable SSH key records";
    std::stable_sort(keys.begin(), keys.end(),
                     [](const SSHKey &a, const SSHKey &b) { return a.createdAt > b.createdAt; });
    m_keys = keys;
    emit keysChanged();
}

void SSHKeyManager::save()
{
    QJsonArray array;
    for (const SSHKey &key : std::as_const(m_keys))
        array.append(key.toJson());
    m_defaults->setValue(QString::fromLatin1(saveKey), array);
}

std::optional<SSHKey> SSHKeyManager::key(const QUuid &id) const
{
    for (const SSHKey &key : m_keys)
        if (key.id == id)
            return key;
    return std::nullopt;
}

Result<SSHKey> SSHKeyManager::storeKey(const QString &name, const QString &privateKey,
                                       const std::optional<QString> &passphrase, const QString &publicKey,
                                       const std::optional<SSHKey> &existing)
{
    const QString text = privateKey.trimmed();
    std::optional<QString> secret;
    if (passphrase && !passphrase->isEmpty())
        secret = passphrase;

    auto parsed = SSHKey::authenticationMethod(QStringLiteral("validate"), text, secret);
    if (!parsed)
        return std::unexpected(parsed.error());

    SSHKey record;
    if (existing) {
        record.id = existing->id;
        record.createdAt = existing->createdAt;
    } else {
        record.id = QUuid::createUuid();
        record.createdAt = QDateTime::currentDateTimeUtc();
    }
    const QString trimmedPublic = publicKey.trimmed();
    if (!trimmedPublic.isEmpty()) {
        record.publicKey = trimmedPublic;
        record.fingerprint = SSHKey::publicKeyFingerprint(trimmedPublic);
    }
    const QString trimmedName = text::trimSpacesAndTabs(name);
    record.name = trimmedName.isEmpty() ? parsed->keyType + QStringLiteral(" key") : trimmedName;
    record.keyType = parsed->keyType;
    record.hasPassphrase = secret.has_value();

    const QString privAccount = record.privateKeyAccount();
    const QString passAccount = record.passphraseAccount();
    // What an edit replaces, so a failed write can put it back.
    const auto oldPriv = existing ? readSecret(privAccount) : std::nullopt;
    const auto oldPass = existing ? readSecret(passAccount) : std::nullopt;
    auto restore = [&] {
        if (oldPriv)
            writeSecret(*oldPriv, privAccount);
        else
            deleteSecret(privAccount);
        if (oldPass)
            writeSecret(*oldPass, passAccount);
        else
            deleteSecret(passAccount);
    };

    if (!writeVerified(text, privAccount)) {
        restore();
        return std::unexpected(sshKeyParseError(SSHKeyParseError::KeychainWriteFailed));
    }
    if (secret) {
        // A key whose passphrase is lost can't be used, so this counts as a
        // failed store just like the private key.
        if (!writeVerified(*secret, passAccount)) {
            restore();
            return std::unexpected(sshKeyParseError(SSHKeyParseError::KeychainWriteFailed));
        }
    } else {
        deleteSecret(passAccount);
    }

    auto it = std::find_if(m_keys.begin(), m_keys.end(), [&](const SSHKey &k) { return k.id == record.id; });
    if (it != m_keys.end())
        *it = record;
    else
        m_keys.prepend(record);
    save();
    emit keysChanged();
    return record;
}

void SSHKeyManager::remove(const QSet<int> &positions)
{
    QList<SSHKey> kept;
    for (int i = 0; i < m_keys.size(); ++i) {
        if (positions.contains(i)) {
            deleteSecret(m_keys[i].privateKeyAccount());
            deleteSecret(m_keys[i].passphraseAccount());
        } else {
            kept.append(m_keys[i]);
        }
    }
    if (kept.size() == m_keys.size())
        return;
    m_keys = kept;
    save();
    emit keysChanged();
}

} // namespace kestrow

#include "keys/SSHKeyManager.h"

#include "connections/TextTrim.h"
#include "keys/KeysKeychain.h"
#include "core/SecretBytes.h"
#include "platform/DefaultsList.h"
#include "platform/UserDefaults.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QPointer>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace kestrow {


using keys_detail::deleteSecret;
using keys_detail::readSecret;
using keys_detail::writeSecret;

namespace {

// Writes a secret and reads it back; true only when the keychain holds it.
bool writeVerified(const QString &value, const QString &account)
{
    if (!writeSecret(value, account))
        return false;
    auto stored = readSecret(account);
    const bool same = stored && *stored == value;
    if (stored)
        wipe(*stored);
    return same;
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
    DefaultsList stored(m_defaults, QString::fromLatin1(saveKey));
    if (!stored.isPresent())
        return;
    // One damaged record costs that record, not the list, and is kept aside.
    QList<SSHKey> keys = stored.read<SSHKey>([](const QJsonValue &element) -> Result<SSHKey> {
        if (!element.isObject())
            return fail(QStringLiteral("An SSH key record is not an object."));
        return SSHKey::fromJson(element.toObject());
    });
    std::stable_sort(keys.begin(), keys.end(),
                     [](const SSHKey &a, const SSHKey &b) { return a.createdAt > b.createdAt; });
    m_keys = keys;
    ++m_revision;
    emit keysChanged();
}

void SSHKeyManager::save()
{
    QJsonArray array;
    for (const SSHKey &key : std::as_const(m_keys))
        array.append(key.toJson());
    DefaultsList(m_defaults, QString::fromLatin1(saveKey)).write(array);
}

std::optional<SSHKey> SSHKeyManager::key(const QUuid &id) const
{
    for (const SSHKey &key : m_keys)
        if (key.id == id)
            return key;
    return std::nullopt;
}

QCoro::Task<Result<SSHKey>> SSHKeyManager::storeKey(QString name, QString privateKey,
                                                    std::optional<QString> passphrase, QString publicKey,
                                                    std::optional<SSHKey> existing)
{
    const QString text = privateKey.trimmed();
    std::optional<QString> secret;
    if (passphrase && !passphrase->isEmpty())
        secret = passphrase;

    // The passphrase's key derivation takes as long as the file asks (within
    // the bound the reader sets), so it runs on the pool.
    QFuture<Result<QString>> checking = QtConcurrent::run([text, secret]() -> Result<QString> {
        auto method = SSHKey::authenticationMethod(QStringLiteral("validate"), text, secret);
        if (!method)
            return std::unexpected(method.error());
        return method->keyType;
    });
    QPointer<SSHKeyManager> alive(this);
    const Result<QString> parsed = co_await checking;
    if (!alive)
        co_return fail(QStringLiteral("The SSH key store closed before the key was saved."));
    if (!parsed)
        co_return std::unexpected(parsed.error());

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
    record.name = trimmedName.isEmpty() ? *parsed + QStringLiteral(" key") : trimmedName;
    record.keyType = *parsed;
    record.hasPassphrase = secret.has_value();

    const QString privAccount = record.privateKeyAccount();
    const QString passAccount = record.passphraseAccount();
    // What an edit replaces, so a failed write can put it back.
    auto oldPriv = existing ? readSecret(privAccount) : std::nullopt;
    auto oldPass = existing ? readSecret(passAccount) : std::nullopt;
    auto wipeOld = qScopeGuard([&] {
        if (oldPriv)
            wipe(*oldPriv);
        if (oldPass)
            wipe(*oldPass);
    });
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

    // Whatever happens next, copies of the key read before this point are stale.
    ++m_revision;
    if (!writeVerified(text, privAccount)) {
        restore();
        co_return std::unexpected(sshKeyParseError(SSHKeyParseError::KeychainWriteFailed));
    }
    if (secret) {
        // A key whose passphrase is lost can't be used, so this counts as a
        // failed store just like the private key.
        if (!writeVerified(*secret, passAccount)) {
            restore();
            co_return std::unexpected(sshKeyParseError(SSHKeyParseError::KeychainWriteFailed));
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
    co_return record;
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
    ++m_revision;
    m_keys = kept;
    save();
    emit keysChanged();
}

} // namespace kestrow

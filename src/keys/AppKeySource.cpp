#include "keys/AppKeySource.h"

#include "keys/AgentPrivateKey.h"
#include "keys/KeysKeychain.h"
#include "keys/SSHKeyManager.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrow {

QList<AgentKeyMaterial> loadStoredKeyMaterials(const SSHKeyManager &manager)
{
    QList<AgentKeyMaterial> materials;
    for (const SSHKey &key : manager.keys()) {
        auto priv = keys_detail::readSecret(key.privateKeyAccount());
        if (!priv)
            continue;
        materials.append({key.id, key.name, *priv, keys_detail::readSecret(key.passphraseAccount())});
    }
    return materials;
}

AppKeySource::AppKeySource(Loader load) : m_load(std::move(load)) {}

std::shared_ptr<AppKeySource> AppKeySource::forStoredKeys()
{
    return std::make_shared<AppKeySource>([]() -> QCoro::Task<QList<AgentKeyMaterial>> {
        co_return loadStoredKeyMaterials(SSHKeyManager::shared());
    });
}

QCoro::Task<QList<std::optional<QByteArray>>> AppKeySource::blobsOf(const QList<AgentKeyMaterial> &materials)
{
    QList<std::optional<QByteArray>> blobs;
    QList<qsizetype> missing;
    {
        QMutexLocker locker(&m_lock);
        for (qsizetype i = 0; i < materials.size(); ++i) {
            auto it = m_blobs.constFind(materials[i].id);
            if (it != m_blobs.constEnd()) {
                blobs.append(*it);
            } else {
                blobs.append(std::nullopt);
                missing.append(i);
            }
        }
    }
    if (missing.isEmpty())
        co_return blobs;

    QList<AgentKeyMaterial> toParse;
    for (qsizetype i : missing)
        toParse.append(materials[i]);
    // Parsing may run the passphrase KDF; it stays off the caller's thread.
    QFuture<QList<std::optional<QByteArray>>> future = QtConcurrent::run([toParse]() {
        QList<std::optional<QByteArray>> out;
        for (const auto &m : toParse) {
            auto key = AgentPrivateKey::parse(m.privateKey, m.passphrase);
            out.append(key ? std::optional<QByteArray>(key->publicKeyBlob()) : std::nullopt);
        }
        return out;
    });
    const QList<std::optional<QByteArray>> parsed = co_await future;
    for (qsizetype k = 0; k < missing.size(); ++k) {
        if (!parsed[k])
            continue;
        blobs[missing[k]] = parsed[k];
        QMutexLocker locker(&m_lock);
        m_blobs.insert(materials[missing[k]].id, *parsed[k]);
    }
    co_return blobs;
}

QCoro::Task<Result<QList<AgentIdentity>>> AppKeySource::listIdentities()
{
    const QList<AgentKeyMaterial> materials = co_await m_load();
    const auto blobs = co_await blobsOf(materials);
    QList<AgentIdentity> identities;
    for (qsizetype i = 0; i < materials.size(); ++i)
        if (blobs[i])
            identities.append({*blobs[i], materials[i].name});
    co_return identities;
}

QCoro::Task<Result<AgentSignature>> AppKeySource::sign(QByteArray keyBlob, QByteArray data, quint32 flags)
{
    const QList<AgentKeyMaterial> materials = co_await m_load();
    const auto blobs = co_await blobsOf(materials);
    for (qsizetype i = 0; i < materials.size(); ++i) {
        if (!blobs[i] || *blobs[i] != keyBlob)
            continue;
        const AgentKeyMaterial material = materials[i];
        QFuture<Result<QByteArray>> future = QtConcurrent::run([material, data, flags]() -> Result<QByteArray> {
            auto key = AgentPrivateKey::parse(material.privateKey, material.passphrase);
            if (!key)
                return std::unexpected(key.error());
            return key->sign(data, flags);
        });
        Result<QByteArray> signature = co_await future;
        if (!signature)
            co_return std::unexpected(signature.error());
        co_return AgentSignature{*signature};
    }
    co_return AgentSignature{};
}

} // namespace kestrow

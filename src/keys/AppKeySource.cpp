#include "keys/AppKeySource.h"

#include "keys/AgentPrivateKey.h"
#include "keys/KeysKeychain.h"
#include "keys/SSHKeyManager.h"
#include "core/SecretBytes.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrow {

namespace {

// Tells apart two states of a key's secrets without keeping them.
QByteArray versionOf(const AgentKeyMaterial &material)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    auto add = [&](const QString &text) {
        const QByteArray length = QByteArray::number(text.size()) + ':';
        hash.addData(length);
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(text.utf16()), text.size() * qsizetype(sizeof(QChar))));
    };
    add(material.privateKey);
    hash.addData(QByteArrayView(material.passphrase ? "1" : "0"));
    add(material.passphrase.value_or(QString()));
    return hash.result();
}

QCoro::Task<QList<AgentKeyEntry>> listStored(QPointer<SSHKeyManager> manager)
{
    QList<AgentKeyEntry> entries;
    if (!manager)
        co_return entries;
    // Any change to the store raises its revision, so every key's version
    // moves with it: a parsed copy read before the change is never reused.
    const QByteArray version = QByteArray::number(manager->revision());
    for (const SSHKey &key : manager->keys())
        entries.append({key.id, key.name, version});
    co_return entries;
}

QCoro::Task<std::optional<AgentKeyMaterial>> readStored(QPointer<SSHKeyManager> manager, QUuid id)
{
    if (!manager)
        co_return std::nullopt;
    const auto key = manager->key(id);
    if (!key)
        co_return std::nullopt;
    auto priv = keys_detail::readSecret(key->privateKeyAccount());
    if (!priv)
        co_return std::nullopt;
    co_return AgentKeyMaterial{key->id, key->name, std::move(*priv), keys_detail::readSecret(key->passphraseAccount())};
}

} // namespace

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

AppKeySource::AppKeySource(Loader load)
{
    m_list = [load = std::move(load)]() -> QCoro::Task<QList<Listed>> {
        // A coroutine of its own, holding its copy of the loader.
        return [](Loader load) -> QCoro::Task<QList<Listed>> {
            const QList<AgentKeyMaterial> materials = co_await load();
            QList<Listed> listed;
            for (const AgentKeyMaterial &m : materials)
                listed.append({AgentKeyEntry{m.id, m.name, versionOf(m)}, m});
            co_return listed;
        }(load);
    };
}

AppKeySource::AppKeySource(Lister list, SecretReader read) : m_read(std::move(read))
{
    m_list = [list = std::move(list)]() -> QCoro::Task<QList<Listed>> {
        return [](Lister list) -> QCoro::Task<QList<Listed>> {
            const QList<AgentKeyEntry> entries = co_await list();
            QList<Listed> listed;
            for (const AgentKeyEntry &e : entries)
                listed.append({e, std::nullopt});
            co_return listed;
        }(list);
    };
}

AppKeySource::~AppKeySource() = default;

std::shared_ptr<AppKeySource> AppKeySource::forStoredKeys()
{
    return forStoredKeys(SSHKeyManager::shared());
}

std::shared_ptr<AppKeySource> AppKeySource::forStoredKeys(SSHKeyManager &manager)
{
    QPointer<SSHKeyManager> store(&manager);
    auto source = std::make_shared<AppKeySource>(Lister([store] { return listStored(store); }),
                                                 SecretReader([store](QUuid id) { return readStored(store, id); }));
    // An edited or removed key leaves memory at once, not at the next request.
    source->m_storeWatch = std::make_unique<QObject>();
    std::weak_ptr<AppKeySource> weak = source;
    QObject::connect(&manager, &SSHKeyManager::keysChanged, source->m_storeWatch.get(), [weak] {
        if (auto s = weak.lock())
            s->forgetParsedKeys();
    });
    return source;
}

void AppKeySource::forgetParsedKeys()
{
    QMutexLocker locker(&m_lock);
    ++m_generation;
    m_parsed.clear();
}

int AppKeySource::parsedKeyCount() const
{
    QMutexLocker locker(&m_lock);
    int count = 0;
    for (const Parsed &p : m_parsed)
        count += p.key ? 1 : 0;
    return count;
}

QCoro::Task<QList<std::shared_ptr<const AgentPrivateKey>>> AppKeySource::keysOf(QList<Listed> listed)
{
    QList<std::shared_ptr<const AgentPrivateKey>> keys(listed.size());
    QList<qsizetype> missing;
    quint64 generation = 0;
    {
        QMutexLocker locker(&m_lock);
        generation = m_generation;
        QSet<QUuid> ids;
        for (qsizetype i = 0; i < listed.size(); ++i) {
            ids.insert(listed[i].entry.id);
            auto it = m_parsed.constFind(listed[i].entry.id);
            if (it != m_parsed.constEnd() && it->version == listed[i].entry.version)
                keys[i] = it->key;
            else
                missing.append(i);
        }
        // A key that is no longer listed was removed: its parsed copy goes.
        for (auto it = m_parsed.begin(); it != m_parsed.end();)
            it = ids.contains(it.key()) ? std::next(it) : m_parsed.erase(it);
    }
    if (missing.isEmpty())
        co_return keys;

    QList<AgentKeyMaterial> toParse;
    QList<qsizetype> parsedAt;
    for (qsizetype i : missing) {
        // Moved out, so the parser holds the only copy it can wipe.
        std::optional<AgentKeyMaterial> material = std::exchange(listed[i].material, std::nullopt);
        if (!material && m_read) {
            std::optional<AgentKeyMaterial> read = co_await m_read(listed[i].entry.id);
            material = std::move(read);
        }
        if (!material)
            continue;
        toParse.append(std::move(*material));
        parsedAt.append(i);
    }
    // Parsing may run the passphrase's key derivation; it stays off the caller's thread.
    QFuture<QList<std::shared_ptr<const AgentPrivateKey>>> future = QtConcurrent::run(
        [toParse = std::move(toParse)]() mutable {
            QList<std::shared_ptr<const AgentPrivateKey>> out;
            for (AgentKeyMaterial &m : toParse) {
                auto key = AgentPrivateKey::parse(m.privateKey, m.passphrase);
                out.append(key ? std::make_shared<const AgentPrivateKey>(std::move(*key)) : nullptr);
                wipe(m.privateKey);
                if (m.passphrase)
                    wipe(*m.passphrase);
            }
            return out;
        });
    const QList<std::shared_ptr<const AgentPrivateKey>> parsed = co_await future;
    for (qsizetype k = 0; k < parsedAt.size(); ++k)
        keys[parsedAt[k]] = parsed[k];

    QMutexLocker locker(&m_lock);
    // Keys read before the store changed are used for this request only.
    if (generation == m_generation)
        for (qsizetype i : missing)
            m_parsed.insert(listed[i].entry.id, Parsed{listed[i].entry.version, keys[i]});
    co_return keys;
}

QCoro::Task<Result<QList<AgentIdentity>>> AppKeySource::listIdentities()
{
    const QList<Listed> listed = co_await m_list();
    const auto keys = co_await keysOf(listed);
    QList<AgentIdentity> identities;
    for (qsizetype i = 0; i < listed.size(); ++i)
        if (keys[i])
            identities.append({keys[i]->publicKeyBlob(), listed[i].entry.name});
    co_return identities;
}

QCoro::Task<Result<AgentSignature>> AppKeySource::sign(QByteArray keyBlob, QByteArray data, quint32 flags)
{
    const QList<Listed> listed = co_await m_list();
    const auto keys = co_await keysOf(listed);
    for (const auto &key : keys) {
        if (!key || key->publicKeyBlob() != keyBlob)
            continue;
        // An RSA signature takes milliseconds; the main thread doesn't wait for it.
        QFuture<Result<QByteArray>> future = QtConcurrent::run([key, data, flags] { return key->sign(data, flags); });
        Result<QByteArray> signature = co_await future;
        if (!signature)
            co_return std::unexpected(signature.error());
        co_return AgentSignature{*signature};
    }
    co_return AgentSignature{};
}

} // namespace kestrow

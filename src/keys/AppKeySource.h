#pragma once

#include "keys/AgentKeySource.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace kestrow {

class AgentPrivateKey;
class SSHKeyManager;

// One stored SSH key with its secrets.
struct AgentKeyMaterial {
    QUuid id;
    QString name;
    QString privateKey;
    std::optional<QString> passphrase;
};

// One key on offer without its secrets: `version` changes whenever the key's
// secrets may have changed, so a parsed copy of another version is stale.
struct AgentKeyEntry {
    QUuid id;
    QString name;
    QByteArray version;
};

// The key store's keys with their keychain secrets, in the store's order;
// keys without a stored private text are left out. Main thread.
QList<AgentKeyMaterial> loadStoredKeyMaterials(const SSHKeyManager &manager);

// Offers the application's own SSH keys and signs with them. Each key is
// parsed once (off the main thread) and kept for the life of the source, one
// session's agent set-up, like the keys ssh-agent holds; a key that is edited
// or removed drops its parsed copy. Signatures are made off the main thread.
class AppKeySource : public AgentKeySource {
public:
    // Every operation asks `load` for the keys with their secrets; a key's
    // parsed copy is kept while its text and passphrase stay the same.
    using Loader = std::function<QCoro::Task<QList<AgentKeyMaterial>>()>;
    // Every operation asks `list` for the keys on offer; `read` gives a key's
    // secrets (none when it has none) only when no parsed copy of its listed
    // version is kept.
    using Lister = std::function<QCoro::Task<QList<AgentKeyEntry>>()>;
    using SecretReader = std::function<QCoro::Task<std::optional<AgentKeyMaterial>>(QUuid)>;

    explicit AppKeySource(Loader load);
    AppKeySource(Lister list, SecretReader read);
    ~AppKeySource() override;

    // A source over SSHKeyManager::shared(), or over `manager`: the list is
    // read from the store, the keychain only for a key not yet parsed, and
    // every parsed copy is dropped as soon as the store changes.
    static std::shared_ptr<AppKeySource> forStoredKeys();
    static std::shared_ptr<AppKeySource> forStoredKeys(SSHKeyManager &manager);

    QCoro::Task<Result<QList<AgentIdentity>>> listIdentities() override;
    QCoro::Task<Result<AgentSignature>> sign(QByteArray keyBlob, QByteArray data, quint32 flags) override;

    // Drops every parsed key; the next operation parses again.
    void forgetParsedKeys();
    // How many keys are held parsed (tests).
    int parsedKeyCount() const;

private:
    struct Listed {
        AgentKeyEntry entry;
        std::optional<AgentKeyMaterial> material; // the Loader form has it at hand
    };
    struct Parsed {
        QByteArray version;
        std::shared_ptr<const AgentPrivateKey> key; // null: the key doesn't parse
    };
    using ListAll = std::function<QCoro::Task<QList<Listed>>()>;

    // The parsed key of each listed entry (null for one that doesn't parse).
    QCoro::Task<QList<std::shared_ptr<const AgentPrivateKey>>> keysOf(QList<Listed> listed);

    ListAll m_list;
    SecretReader m_read;
    mutable QMutex m_lock;
    QHash<QUuid, Parsed> m_parsed;
    quint64 m_generation = 0; // raised by forgetParsedKeys
    std::unique_ptr<QObject> m_storeWatch;
};

} // namespace kestrow

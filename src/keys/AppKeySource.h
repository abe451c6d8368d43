#pragma once

#include "keys/AgentKeySource.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace kestrow {

class SSHKeyManager;

// One stored SSH key with its secrets.
struct AgentKeyMaterial {
    QUuid id;
    QString name;
    QString privateKey;
    std::optional<QString> passphrase;
};

// The key store's keys with their keychain secrets, in the store's order;
// keys without a stored private text are left out. Main thread.
QList<AgentKeyMaterial> loadStoredKeyMaterials(const SSHKeyManager &manager);

// Offers the application's own SSH keys and signs with them. Public blobs
// are worked out once per key; private keys are parsed again for every
// signature (off the main thread) and never kept.
class AppKeySource : public AgentKeySource {
public:
    using Loader = std::function<QCoro::Task<QList<AgentKeyMaterial>>()>;

    explicit AppKeySource(Loader load);
    // A source over SSHKeyManager::shared().
    static std::shared_ptr<AppKeySource> forStoredKeys();

    QCoro::Task<Result<QList<AgentIdentity>>> listIdentities() override;
    QCoro::Task<Result<AgentSignature>> sign(QByteArray keyBlob, QByteArray data, quint32 flags) override;

private:
    // The public blob of each material (none for one that doesn't parse).
    QCoro::Task<QList<std::optional<QByteArray>>> blobsOf(const QList<AgentKeyMaterial> &materials);

    Loader m_load;
    QMutex m_lock;
    QHash<QUuid, QByteArray> m_blobs;
};

} // namespace kestrow

#include "connect/SecretReads.h"

#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/BlockingPool.h"

#include <QCoroFuture>
#include <QPointer>

namespace kestrow {

SecretReader keychainSecretReader()
{
    return [](const QString &account) { return keychainRead(account); };
}

QCoro::Task<QHash<QString, SecretRead>> readSecrets(QStringList accounts, SecretReader reader)
{
    // The keyring answers over D-Bus and may wait on its unlock prompt: a
    // blocking call, kept off the pool that CPU work shares.
    QFuture<QHash<QString, SecretRead>> reading = BlockingPool::run([accounts, reader] {
        QHash<QString, SecretRead> values;
        for (const QString &account : accounts) {
            if (!values.contains(account))
                values.insert(account, reader(account));
        }
        return values;
    });
    // Awaited apart from the co_return: g++ 12 destroys the operand of a
    // `co_return co_await` twice.
    QHash<QString, SecretRead> values = co_await reading;
    co_return values;
}

QCoro::Task<SecretRead> readSecret(QString account, SecretReader reader)
{
    QStringList accounts;
    accounts.append(account);
    auto values = co_await readSecrets(accounts, std::move(reader));
    co_return values.value(account);
}

QCoro::Task<std::expected<SSHConnectionInfo, ConnectionResolveError>>
resolveOffThread(const SavedConnectionsManager *store, SavedConnection entry, SecretReader reader)
{
    // First learn which accounts the entry needs, answering each as present
    // so that resolution walks every step; then read them all at once.
    QStringList accounts;
    (void)store->resolveConnection(entry, [&accounts](const QString &account) -> SecretRead {
        accounts.append(account);
        return std::optional<QString>(QString());
    });
    const QHash<QString, SecretRead> values = co_await readSecrets(accounts, std::move(reader));
    co_return store->resolveConnection(entry, [&values](const QString &account) -> SecretRead {
        return values.value(account, SecretRead(std::optional<QString>()));
    });
}

} // namespace kestrow

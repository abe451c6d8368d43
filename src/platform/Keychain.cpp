#include "platform/Keychain.h"

#include <QMutexLocker>
#include <vector>

namespace kestrow {

namespace {
QMutex &backendMutex()
{
    static QMutex m;
    return m;
}
std::shared_ptr<KeychainBackend> &backendSlot()
{
    static std::shared_ptr<KeychainBackend> b;
    return b;
}

Error lockedError()
{
    return Error(QStringLiteral("The keyring is locked."), int(KeychainErrorCode::Locked));
}
} // namespace

KeychainBackend &keychainBackend()
{
    QMutexLocker lock(&backendMutex());
    auto &slot = backendSlot();
    if (!slot)
        slot = makeSecretServiceKeychain();
    return *slot;
}

void setKeychainBackend(std::shared_ptr<KeychainBackend> backend)
{
    QMutexLocker lock(&backendMutex());
    // Callers hold the reference keychainBackend() gave them without the lock,
    // so a replaced backend is kept alive for the rest of the process.
    static std::vector<std::shared_ptr<KeychainBackend>> retired;
    if (backendSlot())
        retired.push_back(backendSlot());
    backendSlot() = std::move(backend);
}

Result<std::optional<QString>> InMemoryKeychain::read(const QString &account)
{
    QMutexLocker lock(&m_mutex);
    if (m_locked)
        return std::unexpected(lockedError());
    auto it = m_items.constFind(account);
    if (it == m_items.constEnd())
        return std::optional<QString>();
    return std::optional<QString>(*it);
}

Result<> InMemoryKeychain::write(const QString &account, const QString &value)
{
    QMutexLocker lock(&m_mutex);
    if (m_locked)
        return std::unexpected(lockedError());
    if (m_failWrites)
        return fail(QStringLiteral("The keyring refused the item."), int(KeychainErrorCode::Failed));
    m_items.insert(account, value);
    return {};
}

Result<> InMemoryKeychain::remove(const QString &account)
{
    QMutexLocker lock(&m_mutex);
    if (m_locked)
        return std::unexpected(lockedError());
    m_items.remove(account);
    return {};
}

void InMemoryKeychain::setLocked(bool locked)
{
    QMutexLocker lock(&m_mutex);
    m_locked = locked;
}

void InMemoryKeychain::setFailWrites(bool fail)
{
    QMutexLocker lock(&m_mutex);
    m_failWrites = fail;
}

int InMemoryKeychain::itemCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_items.size());
}

} // namespace kestrow

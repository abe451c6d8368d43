#pragma once

#include "core/Result.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace kestrow {

// Why a keychain call failed. A locked or absent secret store is its own
// case, never "no such item", and never a reason to keep a secret in the clear.
enum class KeychainErrorCode {
    Unavailable = 1, // no secret service on the bus
    Locked,          // the collection is locked and was not unlocked
    Failed,          // any other failure of the service
    NoAnswer,        // the service did not answer before the call's deadline
};

// Generic-password items of one service: account -> UTF-8 text value.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    // The value, or none when no item exists for the account.
    virtual Result<std::optional<QString>> read(const QString &account) = 0;
    // Stores the value, replacing any earlier item of the account in one step.
    virtual Result<> write(const QString &account, const QString &value) = 0;
    // Removes the item if there is one; a missing item is not an error.
    virtual Result<> remove(const QString &account) = 0;
    // Whether an item exists, without handing its secret out where the backend
    // can tell. Fails as `read` does: a locked keyring is not a missing item.
    virtual Result<bool> contains(const QString &account)
    {
        auto value = read(account);
        if (!value)
            return std::unexpected(value.error());
        return value->has_value();
    }
};

// The service name of every item of the application.
inline constexpr const char *kKeychainService = "Kestrow";

// The process-wide backend: the Secret Service unless a test installed another.
KeychainBackend &keychainBackend();
// Installs a backend for this process (tests); null restores the default.
void setKeychainBackend(std::shared_ptr<KeychainBackend> backend);

// How long one keyring call may wait for the Secret Service before it fails
// with a sentence: a service that hangs must not hold its caller for ever.
inline constexpr std::chrono::milliseconds kKeyringDeadline = std::chrono::seconds(20);

// The Secret Service backend (libsecret), defined in SecretServiceKeychain.cpp;
// each call ends with NoAnswer once `deadline` has passed.
std::shared_ptr<KeychainBackend> makeSecretServiceKeychain(std::chrono::milliseconds deadline = kKeyringDeadline);

// An in-memory keychain for unit tests; it can be locked to exercise errors.
class InMemoryKeychain : public KeychainBackend {
public:
    Result<std::optional<QString>> read(const QString &account) override;
    Result<> write(const QString &account, const QString &value) override;
    Result<> remove(const QString &account) override;

    void setLocked(bool locked);
    void setFailWrites(bool fail);
    int itemCount() const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QString> m_items;
    bool m_locked = false;
    bool m_failWrites = false;
};

} // namespace kestrow

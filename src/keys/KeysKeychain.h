#pragma once

// The keychain as the key area uses it, over the application's keychain
// store: a read that fails for any reason counts as no item, and a write is
// true only when it succeeded.

#include "connections/KeychainStore.h"

#include <QString>
#include <optional>

namespace kestrow::keys_detail {

// The stored text, or none for a missing item and for any keychain error.
inline std::optional<QString> readSecret(const QString &account)
{
    auto value = kestrow::keychainRead(account);
    if (!value)
        return std::nullopt;
    return *value;
}

// True when the value is stored under the account, replacing what was there.
inline bool writeSecret(const QString &value, const QString &account)
{
    return kestrow::keychainWrite(value, account).has_value();
}

// Removes the account's item if there is one.
inline void deleteSecret(const QString &account)
{
    (void)kestrow::keychainDelete(account);
}

} // namespace kestrow::keys_detail

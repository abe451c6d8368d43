#pragma once

// The keychain as the key area uses it: three calls with the shape of the
// application's keychain store (value or none; true when written). They sit
// here, over the platform backend, until the connections area's shared
// functions are available; then only these bodies change.

#include "platform/Keychain.h"

#include <QString>
#include <optional>

namespace kestrow::keys_detail {

// The stored text, or none for a missing item and for any keychain error.
inline std::optional<QString> keychainRead(const QString &account)
{
    auto value = keychainBackend().read(account);
    if (!value)
        return std::nullopt;
    return *value;
}

// True when the value is stored under the account, replacing what was there.
inline bool keychainWrite(const QString &value, const QString &account)
{
    return keychainBackend().write(account, value).has_value();
}

// Removes the account's item if there is one.
inline void keychainDelete(const QString &account)
{
    (void)keychainBackend().remove(account);
}

} // namespace kestrow::keys_detail

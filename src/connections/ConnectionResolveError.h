#pragma once

#include "core/Result.h"

#include <QString>

namespace kestrow {

// Why a saved connection can't be turned into a connection record.
struct ConnectionResolveError {
    enum class Kind {
        SavedConnectionMissing,
        PasswordMissing,
        SSHKeyMissing,
        GosswayKeyMissing,
        // The keyring couldn't be read (locked, absent, refused); the secret may
        // well still be there, so this is never reported as missing.
        KeychainUnavailable,
    };

    Kind kind = Kind::SavedConnectionMissing;
    QString keychainMessage; // the keychain's sentence, for KeychainUnavailable

    // The sentence the user sees.
    QString message() const;
    Error toError() const { return Error(message(), int(kind) + 1); }

    bool operator==(const ConnectionResolveError &) const = default;
};

} // namespace kestrow

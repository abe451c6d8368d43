#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

namespace kestrow {

// The bcrypt-based key derivation that OpenSSH uses for encrypted private
// keys ("bcrypt" KDF): `length` bytes from the passphrase, salt and rounds.
// None when an argument is out of range (empty passphrase or salt, no rounds,
// more than 1024 bytes asked for).
std::optional<QByteArray> bcryptPbkdf(QByteArrayView passphrase, QByteArrayView salt, quint32 rounds,
                                      qsizetype length);

} // namespace kestrow

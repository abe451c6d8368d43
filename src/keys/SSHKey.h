#pragma once

#include "core/Result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

struct ssh_key_struct;

namespace kestrow {

// The failures of reading a private key or storing it; `code` of the Error
// is the enumerator's value.
enum class SSHKeyParseError {
    Empty = 1,
    UnsupportedOrInvalid,
    KeychainWriteFailed,
    TooManyKdfRounds, // the file asks for more bcrypt rounds than the key store opens
    PublicKeyMismatch, // the file's public key is not the one of its private key
    Unsupported,      // a key of a cipher, type or format the store does not read; the message names it
};

QString sshKeyParseErrorDescription(SSHKeyParseError error);
Error sshKeyParseError(SSHKeyParseError error);

// A private key read for public-key authentication, as the SSH client layer
// (libssh) takes it.
struct SSHKeyAuthentication {
    QString keyType; // "ed25519" or "rsa"
    QString username;
    std::shared_ptr<ssh_key_struct> privateKey;
};

// One SSH key imported into the application. Its secrets live in the
// keychain; this record says only what the key is.
struct SSHKey {
    QUuid id;
    QString name;
    QString keyType; // "ed25519" or "rsa"
    std::optional<QString> publicKey;
    std::optional<QString> fingerprint;
    bool hasPassphrase = false;
    QDateTime createdAt;

    bool operator==(const SSHKey &) const = default;

    QJsonObject toJson() const;
    static Result<SSHKey> fromJson(const QJsonObject &object);

    // The upper-case UUID text that names the key's keychain items.
    QString idText() const;
    QString privateKeyAccount() const { return privateKeyAccount(id); }
    QString passphraseAccount() const { return passphraseAccount(id); }
    static QString privateKeyAccount(const QUuid &id);
    static QString passphraseAccount(const QUuid &id);

    // Reads a private key text (trimmed; an empty passphrase is none) and
    // gives its type and the libssh key for the user name. Only OpenSSH
    // ed25519 and RSA keys in the OpenSSH format are accepted. Blocks for the
    // passphrase's key derivation: keep it off the main thread.
    static Result<SSHKeyAuthentication> authenticationMethod(const QString &username, const QString &privateKey,
                                                             const std::optional<QString> &passphrase);

    // The "SHA256:" fingerprint of a public-key line, or none.
    static std::optional<QString> publicKeyFingerprint(const QString &publicKeyLine);
};

size_t qHash(const SSHKey &key, size_t seed = 0);

} // namespace kestrow

#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrow {

// The parts of an OpenSSH private-key text ("openssh-key-v1" between the
// OpenSSH armour lines) that the key store accepts: one key, "ssh-ed25519"
// or "ssh-rsa", unencrypted or encrypted with bcrypt and aes128/256-ctr.
struct OpenSSHKeyFile {
    QByteArray keyType;       // "ssh-ed25519" or "ssh-rsa"
    QByteArray publicBlob;    // the public key blob as the file states it
    bool encrypted = false;
    QByteArray cipherName;
    QByteArray kdfSalt;
    quint32 kdfRounds = 0;
    QByteArray privateSection; // still encrypted when `encrypted`

    // Reads the armour and the clear part of the structure. None for any
    // text outside the accepted form (PEM, other key types, several keys,
    // other ciphers or KDFs, damaged data). `text` must be trimmed.
    static std::optional<OpenSSHKeyFile> inspect(const QString &text);

    // The private key fields after the check words and the key type (for
    // Ed25519: public and private strings; for RSA: n, e, d, iqmp, p, q),
    // decrypted with the passphrase when the key is encrypted. None when the
    // passphrase is missing or wrong or the section is damaged.
    std::optional<QByteArray> privateFields(const std::optional<QByteArray> &passphrase) const;
};

} // namespace kestrow

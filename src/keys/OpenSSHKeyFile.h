#pragma once

#include "core/SecretBytes.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrow {

// The parts of an OpenSSH private-key text ("openssh-key-v1" between the
// OpenSSH armour lines) that the key store accepts: one key, "ssh-ed25519"
// or "ssh-rsa", unencrypted or encrypted with bcrypt and aes128/256-ctr.
struct OpenSSHKeyFile {
    // The most bcrypt rounds a file may ask for. ssh-keygen uses 16 unless
    // told otherwise and guides recommend up to a few hundred; 1024 is 64
    // times the default (about ten seconds to open on a desktop core). The
    // count comes from the file, so without a bound a crafted key could keep
    // a thread busy for days.
    static constexpr quint32 kMaxKdfRounds = 1024;

    QByteArray keyType;       // "ssh-ed25519" or "ssh-rsa"
    QByteArray publicBlob;    // the public key blob as the file states it
    bool encrypted = false;
    QByteArray cipherName;
    QByteArray kdfSalt;
    quint32 kdfRounds = 0;
    SecretBytes privateSection; // still encrypted when `encrypted`; the key in clear otherwise

    // Reads the armour and the clear part of the structure. None for any
    // text outside the accepted form (PEM, other key types, several keys,
    // other ciphers or KDFs, damaged data). `text` must be trimmed.
    static std::optional<OpenSSHKeyFile> inspect(const QString &text);

    // For a text that is a private key of a form the store does not read (a
    // cipher, key type or file format of its own), the sentence that names
    // it and what to do; none for any other text. `text` must be trimmed.
    static std::optional<QString> unsupportedForm(const QString &text);

    // The file asks for more bcrypt rounds than kMaxKdfRounds; such a file
    // is never decrypted.
    bool roundsOverLimit() const { return encrypted && kdfRounds > kMaxKdfRounds; }

    // The private key fields after the check words and the key type (for
    // Ed25519: public and private strings; for RSA: n, e, d, iqmp, p, q),
    // decrypted with the passphrase when the key is encrypted. None when the
    // passphrase is missing or wrong, the section is damaged or the rounds
    // are over the limit.
    std::optional<SecretBytes> privateFields(const std::optional<SecretBytes> &passphrase) const;
};

} // namespace kestrow

#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrow {

// A parsed OpenSSH private key that the agent signs with (OpenSSL 3). Its
// signatures are those of OpenSSH's ssh-agent: Ed25519, or RSA PKCS#1 v1.5
// with SHA-1, SHA-256 or SHA-512 as the sign flags say.
class AgentPrivateKey {
public:
    enum class Type { Ed25519, Rsa };

    // Reads a private key text by the key store's rule (trimmed, an empty
    // passphrase is none). Any failure is the "unsupportedOrInvalid" error
    // of SSHKeyParseError.
    static Result<AgentPrivateKey> parse(const QString &privateKey, const std::optional<QString> &passphrase);

    Type type() const { return m_type; }
    // The public key blob in the SSH wire form.
    QByteArray publicKeyBlob() const { return m_publicBlob; }
    // The signature blob of the data; fails only when the operation fails.
    Result<QByteArray> sign(QByteArrayView data, quint32 flags) const;

private:
    Type m_type = Type::Ed25519;
    QByteArray m_publicBlob;
    std::shared_ptr<EVP_PKEY> m_key;
};

} // namespace kestrow

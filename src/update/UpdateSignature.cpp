#include "update/UpdateSignature.h"

#include <memory>
#include <openssl/evp.h>

namespace kestrow {

QByteArray updateManifestLine(const QString &appId, const QString &build, qint64 bytes, const QByteArray &sha256)
{
    return QByteArrayLiteral("kestrow-update-v1 ") + appId.toUtf8() + ' ' + build.toUtf8() + ' '
           + QByteArray::number(bytes) + ' ' + sha256.toHex() + '\n';
}

Result<> verifyUpdateSignature(const QByteArray &publicKey, const QByteArray &manifestLine,
                               const QByteArray &signatureFile)
{
    if (publicKey.size() != 32)
        return fail(QStringLiteral("this copy has no update key built in"));
    QByteArray signature = signatureFile;
    if (signature.size() != 64) {
        const auto decoded = QByteArray::fromBase64Encoding(signatureFile.trimmed(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return fail(QStringLiteral("the signature file is neither raw nor base64"));
        signature = *decoded;
    }
    if (signature.size() != 64)
        return fail(QStringLiteral("the signature has %1 bytes, not 64").arg(signature.size()));

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()), 32),
        &EVP_PKEY_free);
    if (!key)
        return fail(QStringLiteral("the built-in update key is not an Ed25519 key"));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(QStringLiteral("the signature check could not start"));
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                    size_t(signature.size()),
                                    reinterpret_cast<const unsigned char *>(manifestLine.constData()),
                                    size_t(manifestLine.size()));
    if (ok != 1)
        return fail(QStringLiteral("the signature does not match this download"));
    return {};
}

} // namespace kestrow

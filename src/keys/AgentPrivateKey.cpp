#include "keys/AgentPrivateKey.h"

#include "keys/AgentMessage.h"
#include "keys/OpenSSHKeyFile.h"
#include "core/SecretBytes.h"
#include "keys/SSHKey.h"
#include "keys/SshWire.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace kestrow {

namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// Secure numbers: OpenSSL then keeps the parameters built from them in
// memory it cleanses when it frees it.
BigNum secureBignum()
{
    return BigNum(BN_secure_new(), &BN_clear_free);
}

BigNum bignum(QByteArrayView mpint)
{
    BigNum number = secureBignum();
    if (number && !BN_bin2bn(reinterpret_cast<const uchar *>(mpint.data()), int(mpint.size()), number.get()))
        number.reset();
    return number;
}

std::shared_ptr<EVP_PKEY> rsaKey(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, const BIGNUM *iqmp,
                                 const BIGNUM *p, const BIGNUM *q)
{
    // The file leaves out the CRT exponents; OpenSSL wants them for a fast,
    // complete private key.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), &BN_CTX_free);
    BigNum one = secureBignum(), pm1 = secureBignum(), qm1 = secureBignum();
    BigNum dmp1 = secureBignum(), dmq1 = secureBignum();
    if (!ctx || !one || !pm1 || !qm1 || !dmp1 || !dmq1 || !BN_one(one.get()) || !BN_sub(pm1.get(), p, one.get())
        || !BN_sub(qm1.get(), q, one.get()) || !BN_mod(dmp1.get(), d, pm1.get(), ctx.get())
        || !BN_mod(dmq1.get(), d, qm1.get(), ctx.get()))
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q)
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1
        || EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

Error invalid()
{
    return sshKeyParseError(SSHKeyParseError::UnsupportedOrInvalid);
}

} // namespace

Result<AgentPrivateKey> AgentPrivateKey::parse(const QString &privateKey, const std::optional<QString> &passphrase)
{
    const auto file = OpenSSHKeyFile::inspect(privateKey.trimmed());
    if (!file)
        return std::unexpected(invalid());
    if (file->roundsOverLimit())
        return std::unexpected(sshKeyParseError(SSHKeyParseError::TooManyKdfRounds));
    std::optional<SecretBytes> secret;
    if (passphrase && !passphrase->isEmpty())
        secret = SecretBytes(*passphrase);
    const auto fields = file->privateFields(secret);
    if (!fields)
        return std::unexpected(invalid());

    AgentPrivateKey key;
    SshWireReader r(fields->view());
    if (file->keyType == "ssh-ed25519") {
        auto pub = r.readString();
        auto priv = pub ? r.readString() : std::nullopt;
        // The private string is the 32-byte seed followed by the public key.
        if (!priv || pub->size() != 32 || priv->size() != 64 || priv->sliced(32) != *pub)
            return std::unexpected(invalid());
        EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                      reinterpret_cast<const uchar *>(priv->data()), 32);
        key.m_type = Type::Ed25519;
        key.m_key = std::shared_ptr<EVP_PKEY>(pkey, &EVP_PKEY_free);
        key.m_publicBlob = SshWireWriter().string("ssh-ed25519").string(*pub).take();
    } else {
        std::optional<QByteArrayView> parts[6]; // n, e, d, iqmp, p, q
        bool complete = true;
        for (auto &part : parts) {
            part = complete ? r.readString() : std::nullopt;
            complete = complete && part.has_value();
        }
        if (complete) {
            auto n = bignum(*parts[0]), e = bignum(*parts[1]), d = bignum(*parts[2]);
            auto iqmp = bignum(*parts[3]), p = bignum(*parts[4]), q = bignum(*parts[5]);
            if (n && e && d && iqmp && p && q)
                key.m_key = rsaKey(n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get());
            key.m_publicBlob = SshWireWriter().string("ssh-rsa").mpint(*parts[1]).mpint(*parts[0]).take();
        }
        key.m_type = Type::Rsa;
    }
    if (!key.m_key)
        return std::unexpected(invalid());
    if (key.m_publicBlob != file->publicBlob)
        return std::unexpected(sshKeyParseError(SSHKeyParseError::PublicKeyMismatch));
    return key;
}

Result<QByteArray> AgentPrivateKey::sign(QByteArrayView data, quint32 flags) const
{
    const EVP_MD *digest = nullptr;
    QByteArray algorithm = "ssh-ed25519";
    if (m_type == Type::Rsa) {
        if (flags & kAgentFlagRsaSha512) {
            digest = EVP_sha512();
            algorithm = "rsa-sha2-512";
        } else if (flags & kAgentFlagRsaSha256) {
            digest = EVP_sha256();
            algorithm = "rsa-sha2-256";
        } else {
            digest = EVP_sha1();
            algorithm = "ssh-rsa";
        }
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    const auto *in = reinterpret_cast<const uchar *>(data.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, m_key.get()) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length, in, size_t(data.size())) != 1)
        return fail(QStringLiteral("The signature could not be made."));
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<uchar *>(signature.data()), &length, in, size_t(data.size())) != 1)
        return fail(QStringLiteral("The signature could not be made."));
    signature.truncate(qsizetype(length));
    return SshWireWriter().string(QByteArrayView(algorithm)).string(QByteArrayView(signature)).take();
}

} // namespace kestrow

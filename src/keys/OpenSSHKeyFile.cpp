#include "keys/OpenSSHKeyFile.h"

#include "keys/BcryptPbkdf.h"
#include "keys/SshWire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace kestrow {

namespace {

const QString kBegin = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----");
const QString kEnd = QStringLiteral("-----END OPENSSH PRIVATE KEY-----");
constexpr char kMagic[] = "openssh-key-v1"; // followed by a zero byte
constexpr int kAesBlock = 16;

struct CipherInfo {
    const EVP_CIPHER *cipher;
    int keyLength;
};

std::optional<CipherInfo> cipherFor(QByteArrayView name)
{
    if (name == QByteArrayView("aes128-ctr"))
        return CipherInfo{EVP_aes_128_ctr(), 16};
    if (name == QByteArrayView("aes256-ctr"))
        return CipherInfo{EVP_aes_256_ctr(), 32};
    return std::nullopt;
}

} // namespace

std::optional<OpenSSHKeyFile> OpenSSHKeyFile::inspect(const QString &text)
{
    if (!text.startsWith(kBegin) || !text.endsWith(kEnd) || text.size() < kBegin.size() + kEnd.size())
        return std::nullopt;
    QString body = text.mid(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
    body.remove(QLatin1Char('\n')).remove(QLatin1Char('\r')).remove(QLatin1Char(' ')).remove(QLatin1Char('\t'));
    auto decoded = QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || body.isEmpty())
        return std::nullopt;
    // An unencrypted key is in clear in the decoded structure.
    const SecretBytes structure(std::move(*decoded));
    const QByteArray &blob = structure.bytes();
    const qsizetype magicSize = qsizetype(sizeof(kMagic)); // includes the zero byte
    if (blob.size() < magicSize || QByteArrayView(blob).first(magicSize) != QByteArrayView(kMagic, magicSize))
        return std::nullopt;

    SshWireReader r(QByteArrayView(blob).sliced(magicSize));
    auto cipher = r.readString();
    auto kdf = cipher ? r.readString() : std::nullopt;
    auto kdfOptions = kdf ? r.readString() : std::nullopt;
    auto count = kdfOptions ? r.readUint32() : std::nullopt;
    if (!count || *count != 1)
        return std::nullopt;
    auto publicBlob = r.readString();
    auto privateSection = publicBlob ? r.readString() : std::nullopt;
    if (!privateSection)
        return std::nullopt;

    OpenSSHKeyFile file;
    file.cipherName = cipher->toByteArray();
    if (*cipher == QByteArrayView("none")) {
        if (*kdf != QByteArrayView("none"))
            return std::nullopt;
    } else {
        if (!cipherFor(*cipher) || *kdf != QByteArrayView("bcrypt"))
            return std::nullopt;
        SshWireReader opts(*kdfOptions);
        auto salt = opts.readString();
        auto rounds = salt ? opts.readUint32() : std::nullopt;
        if (!rounds || *rounds == 0 || salt->isEmpty())
            return std::nullopt;
        file.encrypted = true;
        file.kdfSalt = salt->toByteArray();
        file.kdfRounds = *rounds;
    }

    SshWireReader pub(*publicBlob);
    auto type = pub.readString();
    if (!type || (*type != QByteArrayView("ssh-ed25519") && *type != QByteArrayView("ssh-rsa")))
        return std::nullopt;
    file.keyType = type->toByteArray();
    file.publicBlob = publicBlob->toByteArray();
    file.privateSection = SecretBytes(privateSection->toByteArray());
    return file;
}

namespace {

// The usual names of the key types the store does not read.
QString keyTypeName(QByteArrayView type)
{
    if (type.startsWith("ecdsa-sha2-"))
        return QStringLiteral("ECDSA");
    if (type == QByteArrayView("ssh-dss"))
        return QStringLiteral("DSA");
    if (type.startsWith("sk-"))
        return QStringLiteral("security-key");
    return QString::fromLatin1(type);
}

QString unsupportedTypeSentence(const QString &type)
{
    const bool an = type.startsWith(u'E');
    return QStringLiteral("This is %1 %2 key, which Kestrow can't use. Use an ed25519 or RSA key (for example "
                          "ssh-keygen -t ed25519) and try again.")
        .arg(an ? QStringLiteral("an") : QStringLiteral("a"), type);
}

} // namespace

std::optional<QString> OpenSSHKeyFile::unsupportedForm(const QString &text)
{
    // Other armours: PKCS#8 and the older PEM forms of one key type each.
    struct Armour {
        QLatin1StringView begin;
        QLatin1StringView format;
        QLatin1StringView type; // empty when the armour names none
    };
    static const Armour armours[] = {
        {QLatin1StringView("-----BEGIN PRIVATE KEY-----"), QLatin1StringView("PKCS#8"), {}},
        {QLatin1StringView("-----BEGIN ENCRYPTED PRIVATE KEY-----"), QLatin1StringView("PKCS#8"), {}},
        {QLatin1StringView("-----BEGIN RSA PRIVATE KEY-----"), QLatin1StringView("PEM"), {}},
        {QLatin1StringView("-----BEGIN EC PRIVATE KEY-----"), QLatin1StringView("PEM"), QLatin1StringView("ECDSA")},
        {QLatin1StringView("-----BEGIN DSA PRIVATE KEY-----"), QLatin1StringView("PEM"), QLatin1StringView("DSA")},
    };
    for (const Armour &armour : armours) {
        if (!text.startsWith(armour.begin))
            continue;
        if (!armour.type.isEmpty())
            return unsupportedTypeSentence(armour.type);
        return QStringLiteral("This key is in the %1 format, which Kestrow can't read. Convert it to the OpenSSH "
                              "format (ssh-keygen -p -f <key file> rewrites it in place) and try again.")
            .arg(armour.format);
    }

    // The OpenSSH form with a cipher, KDF or key type of its own.
    if (!text.startsWith(kBegin) || !text.endsWith(kEnd) || text.size() < kBegin.size() + kEnd.size())
        return std::nullopt;
    QString body = text.mid(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
    body.remove(QLatin1Char('\n')).remove(QLatin1Char('\r')).remove(QLatin1Char(' ')).remove(QLatin1Char('\t'));
    auto decoded = QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const SecretBytes structure(std::move(*decoded));
    const qsizetype magicSize = qsizetype(sizeof(kMagic));
    if (structure.size() < magicSize
        || QByteArrayView(structure.bytes()).first(magicSize) != QByteArrayView(kMagic, magicSize))
        return std::nullopt;
    SshWireReader r(QByteArrayView(structure.bytes()).sliced(magicSize));
    const auto cipher = r.readString();
    const auto kdf = cipher ? r.readString() : std::nullopt;
    const auto kdfOptions = kdf ? r.readString() : std::nullopt;
    const auto count = kdfOptions ? r.readUint32() : std::nullopt;
    const auto publicBlob = count && *count == 1 ? r.readString() : std::nullopt;
    if (!publicBlob)
        return std::nullopt;
    SshWireReader pub(*publicBlob);
    const auto type = pub.readString();
    if (!type)
        return std::nullopt;
    if (*type != QByteArrayView("ssh-ed25519") && *type != QByteArrayView("ssh-rsa"))
        return unsupportedTypeSentence(keyTypeName(*type));
    if (*cipher != QByteArrayView("none") && !cipherFor(*cipher))
        return QStringLiteral("This key's passphrase protection uses the cipher %1, which Kestrow can't open. Set "
                              "its passphrase again with aes256-ctr (ssh-keygen -p -Z aes256-ctr -f <key file>) "
                              "and try again.")
            .arg(QString::fromLatin1(*cipher));
    if (*cipher != QByteArrayView("none") && *kdf != QByteArrayView("bcrypt"))
        return QStringLiteral("This key's passphrase protection uses the key derivation %1, which Kestrow can't "
                              "open. Set its passphrase again (ssh-keygen -p -f <key file>) and try again.")
            .arg(QString::fromLatin1(*kdf));
    return std::nullopt;
}

std::optional<SecretBytes> OpenSSHKeyFile::privateFields(const std::optional<SecretBytes> &passphrase) const
{
    SecretBytes section = privateSection;
    if (encrypted) {
        if (!passphrase || passphrase->isEmpty() || section.isEmpty() || section.size() % kAesBlock != 0
            || roundsOverLimit())
            return std::nullopt;
        const auto info = cipherFor(cipherName);
        auto derived = bcryptPbkdf(passphrase->view(), kdfSalt, kdfRounds, info->keyLength + kAesBlock);
        if (!derived)
            return std::nullopt;
        const SecretBytes keyAndIv(std::move(*derived));
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        SecretBytes plain(QByteArray(section.size(), '\0'));
        int outLength = 0;
        const auto *key = reinterpret_cast<const uchar *>(keyAndIv.bytes().constData());
        // The context holds the expanded AES key; freeing it cleanses it.
        const bool ok = ctx
            && EVP_DecryptInit_ex(ctx.get(), info->cipher, nullptr, key, key + info->keyLength) == 1
            && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uchar *>(plain.data()), &outLength,
                                 reinterpret_cast<const uchar *>(section.bytes().constData()), int(section.size()))
                == 1;
        if (!ok || outLength != section.size())
            return std::nullopt;
        section = std::move(plain);
    }

    SshWireReader r(section.view());
    auto check1 = r.readUint32();
    auto check2 = check1 ? r.readUint32() : std::nullopt;
    // Equal check words are how a right passphrase shows itself.
    if (!check2 || *check1 != *check2)
        return std::nullopt;
    auto type = r.readString();
    if (!type || *type != QByteArrayView(keyType))
        return std::nullopt;
    const qsizetype fieldsAt = section.size() - r.remaining();
    return SecretBytes(section.view().sliced(fieldsAt).toByteArray());
}

} // namespace kestrow

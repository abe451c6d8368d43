#include "keys/SSHKey.h"

#include "keys/AgentMessage.h"
#include "keys/OpenSSHKeyFile.h"
#include "core/SecretBytes.h"
#include "connections/KeychainStore.h"

#include <QHashFunctions>
#include <QJsonValue>

#include <libssh/libssh.h>

namespace kestrow {

namespace {

// Reference date of the stored creation times.
const QDateTime &referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

} // namespace

QString sshKeyParseErrorDescription(SSHKeyParseError error)
{
    switch (error) {
    case SSHKeyParseError::Empty:
        return QStringLiteral("The private key is empty.");
    case SSHKeyParseError::UnsupportedOrInvalid:
        return QStringLiteral("Couldn't read this private key. Make sure it's a complete OpenSSH ed25519 or RSA "
                              "private key, and that the passphrase (if any) is correct.");
    case SSHKeyParseError::KeychainWriteFailed:
        return QStringLiteral("The key was valid but couldn't be saved to the login keyring. Please try again.");
    case SSHKeyParseError::Unsupported:
        return QStringLiteral("Kestrow can't read this kind of private key. Use an OpenSSH ed25519 or RSA key.");
    case SSHKeyParseError::TooManyKdfRounds:
        return QStringLiteral("Couldn't read this private key: its passphrase protection asks for more than 1024 "
                              "bcrypt rounds. Set its passphrase again with fewer rounds (for example "
                              "ssh-keygen -p -a 100 -f <key file>) and try again.");
    case SSHKeyParseError::PublicKeyMismatch:
        return QStringLiteral("Couldn't use this private key: the public key written in the file does not belong "
                              "to its private key. The file was damaged or edited; use the original key file.");
    }
    return {};
}

Error sshKeyParseError(SSHKeyParseError error)
{
    return Error(sshKeyParseErrorDescription(error), int(error));
}

QJsonObject SSHKey::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), idText());
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("keyType"), keyType);
    if (publicKey)
        o.insert(QStringLiteral("publicKey"), *publicKey);
    if (fingerprint)
        o.insert(QStringLiteral("fingerprint"), *fingerprint);
    o.insert(QStringLiteral("hasPassphrase"), hasPassphrase);
    o.insert(QStringLiteral("createdAt"), double(referenceDate().msecsTo(createdAt)) / 1000.0);
    return o;
}

Result<SSHKey> SSHKey::fromJson(const QJsonObject &o)
{
    const auto id = o.value(QStringLiteral("id"));
    const auto name = o.value(QStringLiteral("name"));
    const auto keyType = o.value(QStringLiteral("keyType"));
    const auto hasPassphrase = o.value(QStringLiteral("hasPassphrase"));
    const auto createdAt = o.value(QStringLiteral("createdAt"));
    const auto publicKey = o.value(QStringLiteral("publicKey"));
    const auto fingerprint = o.value(QStringLiteral("fingerprint"));
    if (!id.isString() || !name.isString() || !keyType.isString() || !hasPassphrase.isBool() || !createdAt.isDouble())
        return fail(QStringLiteral("An SSH key record is incomplete."));
    if (!(publicKey.isUndefined() || publicKey.isNull() || publicKey.isString())
        || !(fingerprint.isUndefined() || fingerprint.isNull() || fingerprint.isString()))
        return fail(QStringLiteral("An SSH key record is damaged."));
    SSHKey key;
    key.id = QUuid::fromString(id.toString());
    if (key.id.isNull())
        return fail(QStringLiteral("An SSH key record has no valid id."));
    key.name = name.toString();
    key.keyType = keyType.toString();
    if (publicKey.isString())
        key.publicKey = publicKey.toString();
    if (fingerprint.isString())
        key.fingerprint = fingerprint.toString();
    key.hasPassphrase = hasPassphrase.toBool();
    key.createdAt = referenceDate().addMSecs(qint64(std::llround(createdAt.toDouble() * 1000.0)));
    return key;
}

QString SSHKey::idText() const
{
    return KeychainAccount::idText(id);
}

QString SSHKey::privateKeyAccount(const QUuid &id)
{
    return KeychainAccount::sshKeyPrivate(id);
}

QString SSHKey::passphraseAccount(const QUuid &id)
{
    return KeychainAccount::sshKeyPassphrase(id);
}

Result<SSHKeyAuthentication> SSHKey::authenticationMethod(const QString &username, const QString &privateKey,
                                                         const std::optional<QString> &passphrase)
{
    const QString text = privateKey.trimmed();
    if (text.isEmpty())
        return std::unexpected(sshKeyParseError(SSHKeyParseError::Empty));
    // libssh reads more than the store accepts (PEM, ECDSA…), so the form
    // is checked first and libssh only decrypts and builds the key.
    const auto file = OpenSSHKeyFile::inspect(text);
    if (!file) {
        if (const std::optional<QString> form = OpenSSHKeyFile::unsupportedForm(text))
            return std::unexpected(Error(*form, int(SSHKeyParseError::Unsupported)));
        return std::unexpected(sshKeyParseError(SSHKeyParseError::UnsupportedOrInvalid));
    }
    // libssh would run whatever round count the file states.
    if (file->roundsOverLimit())
        return std::unexpected(sshKeyParseError(SSHKeyParseError::TooManyKdfRounds));

    // The text is the key in clear when it has no passphrase.
    const SecretBytes utf8(text);
    std::optional<SecretBytes> secret;
    if (passphrase && !passphrase->isEmpty())
        secret = SecretBytes(*passphrase);
    ssh_key raw = nullptr;
    const int rc = ssh_pki_import_privkey_base64(utf8.bytes().constData(),
                                                 secret ? secret->bytes().constData() : nullptr, nullptr, nullptr,
                                                 &raw);
    std::shared_ptr<ssh_key_struct> key(raw, [](ssh_key k) { ssh_key_free(k); });
    if (rc != SSH_OK || !key)
        return std::unexpected(sshKeyParseError(SSHKeyParseError::UnsupportedOrInvalid));

    const auto type = ssh_key_type(key.get());
    const bool ed25519 = file->keyType == "ssh-ed25519";
    if ((ed25519 && type != SSH_KEYTYPE_ED25519) || (!ed25519 && type != SSH_KEYTYPE_RSA))
        return std::unexpected(sshKeyParseError(SSHKeyParseError::UnsupportedOrInvalid));
    // The server is offered the public key of the file's private key: one
    // written in the file that is another would sign in as a key it is not
    // (OpenSSH refuses such a file too).
    char *exported = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &exported) != SSH_OK || !exported)
        return std::unexpected(sshKeyParseError(SSHKeyParseError::UnsupportedOrInvalid));
    const QByteArray derived = QByteArray::fromBase64(QByteArray(exported));
    ssh_string_free_char(exported);
    if (derived != file->publicBlob)
        return std::unexpected(sshKeyParseError(SSHKeyParseError::PublicKeyMismatch));
    return SSHKeyAuthentication{ed25519 ? QStringLiteral("ed25519") : QStringLiteral("rsa"), username, key};
}

size_t qHash(const SSHKey &key, size_t seed)
{
    return qHashMulti(seed, key.id, key.name, key.keyType, key.publicKey.value_or(QString()), key.publicKey.has_value(),
                      key.fingerprint.value_or(QString()), key.fingerprint.has_value(), key.hasPassphrase,
                      key.createdAt);
}

std::optional<QString> SSHKey::publicKeyFingerprint(const QString &publicKeyLine)
{
    const QStringList pieces = publicKeyLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return std::nullopt;
    auto blob = QByteArray::fromBase64Encoding(pieces[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters outside Latin-1 into '?', which strict
    // decoding refuses, so nothing outside the alphabet slips through.
    if (!blob)
        return std::nullopt;
    return sshFingerprint(*blob);
}

} // namespace kestrow

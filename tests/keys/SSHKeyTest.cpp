#include "KeyTestSupport.h"

#include "keys/AgentPrivateKey.h"
#include "keys/SSHKey.h"
#include "keys/SshWire.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::keyDataPath;
using kestrow::test::runTool;

namespace {

const QString kUnreadable = sshKeyParseErrorDescription(SSHKeyParseError::UnsupportedOrInvalid);

struct ImportCase {
    const char *file;
    std::optional<QString> passphrase;
    const char *keyType; // null when the text is refused
};

// "SHA256:…" as ssh-keygen -lf prints it for a key or public-key file.
QString keygenFingerprint(const QString &path)
{
    const QString line = runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-lf"), path});
    return line.section(QLatin1Char(' '), 1, 1);
}

} // namespace

TEST(SSHKeyImport, ReadsOpenSSHKeysAndRefusesOtherForms)
{
    const ImportCase cases[] = {
        {"ed25519", std::nullopt, "ed25519"},
        {"ed25519", QString(), "ed25519"},
        {"ed25519_pass", QStringLiteral("correct horse"), "ed25519"},
        {"ed25519_aes128", QStringLiteral("pässwörd"), "ed25519"},
        {"rsa3072", std::nullopt, "rsa"},
        {"rsa3072_pass", QStringLiteral("rsa secret"), "rsa"},
        {"ed25519_pass", std::nullopt, nullptr},
        {"ed25519_pass", QString(), nullptr},
        {"ed25519_pass", QStringLiteral("correct horse "), nullptr}, // passphrases are not trimmed
        {"rsa3072_pass", QStringLiteral("wrong"), nullptr},
        {"ed25519.pub", std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        auto method = SSHKey::authenticationMethod(QStringLiteral("alice"), keyData(c.file), c.passphrase);
        auto signer = AgentPrivateKey::parse(keyData(c.file), c.passphrase);
        if (c.keyType) {
            ASSERT_TRUE(method) << method.error().message.toStdString();
            EXPECT_EQ(method->keyType, c.keyType);
            EXPECT_EQ(method->username, "alice");
            EXPECT_TRUE(method->privateKey);
            ASSERT_TRUE(signer);
        } else {
            ASSERT_FALSE(method);
            EXPECT_EQ(method.error().message, kUnreadable);
            EXPECT_EQ(method.error().code, int(SSHKeyParseError::UnsupportedOrInvalid));
            EXPECT_FALSE(signer);
        }
    }
}


// Keys made by ssh-keygen for this run, complete and with the right
// passphrase, in a cipher, type or format the store does not read: the
// refusal names what is not supported instead of doubting the key.
TEST(SSHKeyImport, AKeyOfAnUnsupportedCipherTypeOrFormatIsRefusedNamingIt)
{
    const QString convert = QStringLiteral(", which Kestrow can't read. Convert it to the OpenSSH format (ssh-keygen -p "
                                           "-f <key file> rewrites it in place) and try again.");
    const QString useAnother =
        QStringLiteral(" key, which Kestrow can't use. Use an ed25519 or RSA key (for example ssh-keygen -t ed25519) "
                       "and try again.");
    auto cipher = [](const char *name) {
        return QStringLiteral("This key's passphrase protection uses the cipher %1, which Kestrow can't open. Set its "
                              "passphrase again with aes256-ctr (ssh-keygen -p -Z aes256-ctr -f <key file>) and try "
                              "again.")
            .arg(QLatin1String(name));
    };
    struct Case {
        QStringList keygen; // after -q -f <path>
        QString passphrase;
        QString expected;
    };
    const Case cases[] = {
        {{"-t", "ed25519", "-Z", "aes256-cbc"}, "pw", cipher("aes256-cbc")},
        {{"-t", "ed25519", "-Z", "aes256-gcm@openssh.com"}, "pw", cipher("aes256-gcm@openssh.com")},
        {{"-t", "rsa", "-b", "2048", "-Z", "chacha20-poly1305@openssh.com"}, "pw",
         cipher("chacha20-poly1305@openssh.com")},
        {{"-t", "ecdsa"}, "", "This is an ECDSA" + useAnother},
        {{"-t", "ecdsa", "-N", "pw"}, "pw", "This is an ECDSA" + useAnother},
        {{"-t", "dsa"}, "", "This is a DSA" + useAnother},
        {{"-t", "ecdsa", "-m", "PEM"}, "", "This is an ECDSA" + useAnother},
        {{"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "", "This key is in the PKCS#8 format" + convert},
        {{"-t", "rsa", "-b", "2048", "-m", "PEM"}, "", "This key is in the PEM format" + convert},
    };
    QTemporaryDir dir;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keygen.join(' ').toStdString());
        const QString path = dir.filePath(QString::number(++n));
        QStringList args{"-q", "-f", path, "-C", "case"};
        args += c.keygen;
        if (!c.keygen.contains("-N"))
            args += QStringList{"-N", c.passphrase};
        int rc = -1;
        runTool("ssh-keygen", args, QProcessEnvironment::systemEnvironment(), &rc);
        ASSERT_EQ(rc, 0);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const auto method = SSHKey::authenticationMethod(QStringLiteral("alice"), QString::fromUtf8(file.readAll()),
                                                         c.passphrase.isEmpty() ? std::nullopt
                                                                                : std::optional<QString>(c.passphrase));
        ASSERT_FALSE(method);
        EXPECT_EQ(method.error().message, c.expected);
        EXPECT_EQ(method.error().code, int(SSHKeyParseError::Unsupported));
    }
}

TEST(SSHKeyImport, EveryReaderRefusesAFileAskingForMoreThan1024BcryptRoundsWithoutRunningThem)
{
    // The files are ed25519_pass with only the round count changed; a reader
    // that ran the rounds would take hours on the first and fail on both.
    for (const char *file : {"ed25519_rounds_max", "ed25519_rounds1025"}) {
        SCOPED_TRACE(file);
        auto method = SSHKey::authenticationMethod(QStringLiteral("alice"), keyData(file), QStringLiteral("correct horse"));
        ASSERT_FALSE(method);
        EXPECT_EQ(method.error().code, int(SSHKeyParseError::TooManyKdfRounds));
        EXPECT_TRUE(method.error().message.contains("more than 1024 bcrypt rounds"));
        auto signer = AgentPrivateKey::parse(keyData(file), QStringLiteral("correct horse"));
        ASSERT_FALSE(signer);
        EXPECT_EQ(signer.error().code, int(SSHKeyParseError::TooManyKdfRounds));
    }
}
TEST(SSHKeyImport, AcceptsAKeyWithBlankLinesAroundItAndRefusesABlankOne)
{
    auto padded = SSHKey::authenticationMethod("validate", "\n\n  " + keyData("ed25519") + "\n \t\n", std::nullopt);
    EXPECT_TRUE(padded);
    for (const QString &blank : {QString(), QStringLiteral(" \n\t ")}) {
        auto empty = SSHKey::authenticationMethod("validate", blank, std::nullopt);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message, "The private key is empty.");
    }
}

TEST(SSHKeyImport, RefusesAFileThatClaimsTwoKeys)
{
    // Rewrite the key count of a valid file to 2.
    QString text = keyData("ed25519").trimmed();
    const QString begin = "-----BEGIN OPENSSH PRIVATE KEY-----", end = "-----END OPENSSH PRIVATE KEY-----";
    QByteArray blob = QByteArray::fromBase64(text.mid(begin.size(), text.size() - begin.size() - end.size()).toLatin1());
    const qsizetype countAt = 15 + 4 + 4 + 4 + 4 + 4; // magic, "none", "none", empty options
    ASSERT_EQ(blob.mid(countAt, 4), QByteArray::fromHex("00000001"));
    blob[countAt + 3] = 2;
    const QString twoKeys = begin + "\n" + QString::fromLatin1(blob.toBase64()) + "\n" + end;
    auto method = SSHKey::authenticationMethod("validate", twoKeys, std::nullopt);
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error().message, kUnreadable);
}

TEST(SSHKeyFingerprint, EqualsWhatSshKeygenPrints)
{
    for (const char *name : {"ed25519.pub", "rsa3072.pub", "ecdsa.pub"}) {
        const QString expected = keygenFingerprint(keyDataPath(name));
        ASSERT_TRUE(expected.startsWith("SHA256:")) << name;
        EXPECT_EQ(SSHKey::publicKeyFingerprint(keyData(name).trimmed()), expected) << name;
        EXPECT_EQ(expected.size(), 7 + 43);
    }
    // Blanks between the words change nothing.
    const QStringList words = keyData("ed25519.pub").trimmed().split(' ');
    EXPECT_EQ(SSHKey::publicKeyFingerprint(words[0] + "    " + words[1]), keygenFingerprint(keyDataPath("ed25519.pub")));
}

TEST(SSHKeyFingerprint, IsNoneForOneWordOrBadBase64)
{
    EXPECT_EQ(SSHKey::publicKeyFingerprint("ssh-ed25519"), std::nullopt);
    EXPECT_EQ(SSHKey::publicKeyFingerprint("ssh-ed25519 AAAA*C3Nz"), std::nullopt);
    EXPECT_EQ(SSHKey::publicKeyFingerprint("ssh-ed25519 AAAAC3Nzé"), std::nullopt);
}

TEST(AgentPrivateKey, GivesTheBlobOfThePublicKeyFile)
{
    for (auto [file, pass] : {std::pair{"ed25519", ""}, std::pair{"ed25519_pass", "correct horse"},
                              std::pair{"rsa3072", ""}, std::pair{"rsa3072_pass", "rsa secret"}}) {
        auto key = AgentPrivateKey::parse(keyData(file), QString::fromUtf8(pass));
        ASSERT_TRUE(key) << file;
        const QString pub = keyData(QString(file) + ".pub").section(' ', 1, 1);
        EXPECT_EQ(key->publicKeyBlob().toBase64(), pub.toLatin1()) << file;
    }
}

TEST(AgentPrivateKey, ChoosesTheRsaAlgorithmByFlags)
{
    auto rsa = AgentPrivateKey::parse(keyData("rsa3072"), std::nullopt);
    auto ed = AgentPrivateKey::parse(keyData("ed25519"), std::nullopt);
    ASSERT_TRUE(rsa && ed);
    const std::pair<quint32, const char *> rsaCases[] = {{0, "ssh-rsa"}, {1, "ssh-rsa"}, {2, "rsa-sha2-256"},
                                                        {4, "rsa-sha2-512"}, {6, "rsa-sha2-512"}};
    for (auto [flags, name] : rsaCases) {
        auto sig = rsa->sign("data", flags);
        ASSERT_TRUE(sig);
        SshWireReader r(*sig);
        EXPECT_EQ(r.readString()->toByteArray(), name) << flags;
        EXPECT_EQ(r.readString()->size(), 384) << "a 3072-bit signature";
    }
    auto sig = ed->sign("data", 2);
    ASSERT_TRUE(sig);
    SshWireReader r(*sig);
    EXPECT_EQ(r.readString()->toByteArray(), "ssh-ed25519");
    EXPECT_EQ(r.readString()->size(), 64);
}

TEST(AgentPrivateKey, ReadsAnEncryptedKeyMadeForThisRun)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("fresh");
    int rc = -1;
    runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "fresh pass", "-C", "fresh", "-f", path}, QProcessEnvironment::systemEnvironment(), &rc);
    ASSERT_EQ(rc, 0);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    auto key = AgentPrivateKey::parse(QString::fromUtf8(f.readAll()), QStringLiteral("fresh pass"));
    ASSERT_TRUE(key);
    QFile pubFile(path + ".pub");
    ASSERT_TRUE(pubFile.open(QIODevice::ReadOnly));
    const QString pub = QString::fromUtf8(pubFile.readAll());
    EXPECT_EQ(key->publicKeyBlob().toBase64(), pub.section(' ', 1, 1).toLatin1());
    EXPECT_EQ(SSHKey::publicKeyFingerprint(pub), keygenFingerprint(path + ".pub"));
}

namespace {

QString keyDataAt(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The key file at `path` with the public key in its clear part replaced by
// the one of the key file at `other` (both made by ssh-keygen).
QString withPublicKeyOf(const QString &path, const QString &other)
{
    auto structure = [](const QString &file) {
        QString text = keyDataAt(file);
        text.remove(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
        text.remove(QStringLiteral("-----END OPENSSH PRIVATE KEY-----"));
        return QByteArray::fromBase64(text.simplified().remove(QLatin1Char(' ')).toLatin1());
    };
    struct Parts {
        QByteArray head; // magic, cipher, kdf, kdf options, key count
        QByteArray publicBlob;
        QByteArray rest;
    };
    auto split = [](const QByteArray &blob) {
        const qsizetype magic = qsizetype(sizeof "openssh-key-v1");
        SshWireReader r(QByteArrayView(blob).sliced(magic));
        (void)r.readString();
        (void)r.readString();
        (void)r.readString();
        (void)r.readUint32();
        const qsizetype headEnd = blob.size() - r.remaining();
        const auto pub = r.readString();
        EXPECT_TRUE(pub);
        return Parts{blob.first(headEnd), pub ? pub->toByteArray() : QByteArray(), blob.sliced(blob.size() - r.remaining())};
    };
    const Parts mine = split(structure(path));
    const Parts theirs = split(structure(other));
    const QByteArray swapped = mine.head + SshWireWriter().string(theirs.publicBlob).take() + mine.rest;
    QString armoured = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n");
    const QString body = QString::fromLatin1(swapped.toBase64());
    for (qsizetype at = 0; at < body.size(); at += 70)
        armoured += body.mid(at, 70) + QLatin1Char('\n');
    return armoured + QStringLiteral("-----END OPENSSH PRIVATE KEY-----\n");
}

} // namespace

// OpenSSH refuses a key file whose public key is not its private key's; so do
// signing in and the agent, with a sentence that says so.
TEST(SSHKeyImport, AFileWhosePublicKeyIsAnotherKeysIsRefused)
{
    QTemporaryDir dir;
    auto make = [&](const QString &name, const char *type, const QString &passphrase) {
        const QString path = dir.filePath(name);
        QStringList arguments{QStringLiteral("-q"), QStringLiteral("-t"), QString::fromLatin1(type),
                              QStringLiteral("-N"), passphrase, QStringLiteral("-f"), path};
        if (qstrcmp(type, "rsa") == 0)
            arguments << QStringLiteral("-b") << QStringLiteral("2048");
        runTool(QStringLiteral("ssh-keygen"), arguments);
        return path;
    };
    const QString ed = make(QStringLiteral("ed"), "ed25519", QString());
    const QString edOther = make(QStringLiteral("ed-other"), "ed25519", QString());
    const QString edPass = make(QStringLiteral("ed-pass"), "ed25519", QStringLiteral("pass phrase"));
    const QString rsa = make(QStringLiteral("rsa"), "rsa", QString());
    const QString rsaOther = make(QStringLiteral("rsa-other"), "rsa", QString());
    const struct {
        const char *name;
        QString file;
        QString other;
        std::optional<QString> passphrase;
    } cases[] = {
        {"ed25519", ed, edOther, std::nullopt},
        {"encrypted ed25519", edPass, edOther, QStringLiteral("pass phrase")},
        {"rsa", rsa, rsaOther, std::nullopt},
    };
    const QString sentence = sshKeyParseErrorDescription(SSHKeyParseError::PublicKeyMismatch);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file as made is read; only the swap is refused.
        ASSERT_TRUE(SSHKey::authenticationMethod(QStringLiteral("alice"), keyDataAt(c.file), c.passphrase));
        ASSERT_TRUE(AgentPrivateKey::parse(keyDataAt(c.file), c.passphrase));
        const QString swapped = withPublicKeyOf(c.file, c.other);
        const auto method = SSHKey::authenticationMethod(QStringLiteral("alice"), swapped, c.passphrase);
        ASSERT_FALSE(method);
        EXPECT_EQ(method.error().message, sentence);
        const auto signer = AgentPrivateKey::parse(swapped, c.passphrase);
        ASSERT_FALSE(signer);
        EXPECT_EQ(signer.error().message, sentence);
    }
}

// Feeds arbitrary text through the OpenSSH private-key reader, as a user
// could paste it.
#include "keys/OpenSSHKeyFile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // Most inputs are raw structures; wrap them in the armour so the
    // structure reader is reached, and also try the text as it stands.
    const QString armoured = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n")
        + QString::fromLatin1(QByteArray("openssh-key-v1").append('\0').append(bytes).toBase64())
        + QStringLiteral("\n-----END OPENSSH PRIVATE KEY-----");
    for (const QString &text : {armoured, QString::fromUtf8(bytes)}) {
        auto file = kestrow::OpenSSHKeyFile::inspect(text);
        // Real keys use 16 rounds; more only slows the fuzzer down.
        if (file && file->kdfRounds <= 2)
            (void)file->privateFields(kestrow::SecretBytes(QByteArray("passphrase")));
    }
    return 0;
}

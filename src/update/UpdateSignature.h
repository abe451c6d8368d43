#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QString>

namespace kestrow {

// The line a release signature covers. The signer signs exactly these bytes:
//   "kestrow-update-v1 <app id> <build> <byte count> <sha-256 in lower-case hex>\n"
QByteArray updateManifestLine(const QString &appId, const QString &build, qint64 bytes, const QByteArray &sha256);

// Checks a detached signature file (the 64-byte Ed25519 signature, raw or in
// base64 text) over the manifest line against a 32-byte Ed25519 public key.
// The error text says what failed, for the installer's signature sentence.
Result<> verifyUpdateSignature(const QByteArray &publicKey, const QByteArray &manifestLine,
                               const QByteArray &signatureFile);

} // namespace kestrow

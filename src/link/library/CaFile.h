#pragma once

// The private CA file that the user names for the relay map and the relays,
// read with care: it decides whom the link trusts, and it is read on the
// link's own threads, where a wait could hang a fetch past its time-out.

#include "link/library/Error.h"

#include <openssl/ssl.h>

#include <string>

namespace gossway {

// The file's text, or why it is refused: it must be a regular file (a FIFO
// or a device would block the reader), of at most 1 MiB, owned by this user
// or root, and writable by no one else (whoever can write it can make the
// link trust any server).
Result<std::string> readCAFile(const std::string &path);

// Adds the PEM certificates of the CA file (its text as read, and its path
// for the message) to the context's trust store beside what it trusts
// already; fails when it holds no certificate.
Result<void> addCACertificates(SSL_CTX *ctx, const std::string &pem, const std::string &path);

} // namespace gossway

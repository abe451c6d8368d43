#include "link/library/Keys.h"

#include "link/library/Format.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace gossway {

static_assert(discoKeyLabel.size() == 41);

namespace {

[[noreturn]] void fatal(const std::string &message)
{
    std::fprintf(stderr, "gossway: %s\n", message.c_str());
    std::abort();
}

void randomBytes(uint8_t *out, size_t size, const char *what)
{
    if (RAND_bytes(out, static_cast<int>(size)) != 1)
        fatal(std::string(what) + ": random source failed");
}

void clamp(KeyBytes &k)
{
    k[0] &= 0xF8;
    k[31] = static_cast<uint8_t>((k[31] & 0x7F) | 0x40);
}

KeyBytes x25519Base(const KeyBytes &scalar)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()), &EVP_PKEY_free);
    KeyBytes out{};
    size_t len = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        fatal("X25519 base-point multiplication failed");
    return out;
}

bool allZero(const KeyBytes &k)
{
    uint8_t acc = 0;
    for (uint8_t b : k)
        acc |= b;
    return acc == 0;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Result<KeyBytes> parsePrefixedHex(std::string_view text, std::string_view prefix)
{
    if (!text.starts_with(prefix))
        return fail("key hex string doesn't have expected type prefix " + std::string(prefix));
    const std::string_view rest = text.substr(prefix.size());
    if (rest.size() != 64)
        return fail("key hex has the wrong size, got " + std::to_string(rest.size()) + " want 64");
    KeyBytes out{};
    for (size_t i = 0; i < 32; ++i) {
        const int hi = hexValue(rest[2 * i]);
        const int lo = hexValue(rest[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return fail("invalid hex character in key");
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

Result<KeyBytes> binary32(std::span<const uint8_t> bytes, const char *what)
{
    if (bytes.size() != 32)
        return fail(std::string("invalid ") + what + " length " + std::to_string(bytes.size()) + ", want 32");
    KeyBytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

} // namespace

bool NodePrivate::isZero() const { return allZero(bytes); }
std::string NodePrivate::text() const { return "privkey:" + hexLower(bytes.data(), bytes.size()); }

Result<NodePrivate> NodePrivate::parseText(std::string_view text)
{
    auto k = parsePrefixedHex(text, "privkey:");
    if (!k)
        return Unexpected(k.error());
    return NodePrivate{*k};
}

bool NodePublic::isZero() const { return allZero(bytes); }
std::string NodePublic::text() const { return "nodekey:" + hexLower(bytes.data(), bytes.size()); }

Result<NodePublic> NodePublic::parseText(std::string_view text)
{
    auto k = parsePrefixedHex(text, "nodekey:");
    if (!k)
        return Unexpected(k.error());
    return NodePublic{*k};
}

Result<NodePublic> NodePublic::fromBinary(std::span<const uint8_t> bytes)
{
    auto k = binary32(bytes, "node public key");
    if (!k)
        return Unexpected(k.error());
    return NodePublic{*k};
}

bool DiscoPublic::isZero() const { return allZero(bytes); }
std::string DiscoPublic::text() const { return "discokey:" + hexLower(bytes.data(), bytes.size()); }

Result<DiscoPublic> DiscoPublic::parseText(std::string_view text)
{
    auto k = parsePrefixedHex(text, "discokey:");
    if (!k)
        return Unexpected(k.error());
    return DiscoPublic{*k};
}

Result<DiscoPublic> DiscoPublic::fromBinary(std::span<const uint8_t> bytes)
{
    auto k = binary32(bytes, "disco public key");
    if (!k)
        return Unexpected(k.error());
    return DiscoPublic{*k};
}

bool PresharedKey::isZero() const { return allZero(bytes); }

bool PresharedKey::equal(const PresharedKey &other) const
{
    uint8_t acc = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        acc |= static_cast<uint8_t>(bytes[i] ^ other.bytes[i]);
    return acc == 0;
}

std::string PresharedKey::text() const { return "psk:" + hexLower(bytes.data(), bytes.size()); }

Result<PresharedKey> PresharedKey::parseText(std::string_view text)
{
    if (text.size() != 68 || !text.starts_with("psk:"))
        return fail("invalid WireGuard pre-shared key " + quote(text));
    PresharedKey out;
    for (size_t i = 0; i < 64; ++i) {
        if (hexValue(text[4 + i]) < 0)
            return fail("invalid WireGuard pre-shared key: encoding/hex: invalid byte: U+"
                        + [&] {
                              char buf[16];
                              std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned char>(text[4 + i]));
                              return std::string(buf);
                          }()
                        + " " + quoteChar(static_cast<unsigned char>(text[4 + i])));
    }
    for (size_t i = 0; i < 32; ++i)
        out.bytes[i] = static_cast<uint8_t>(hexValue(text[4 + 2 * i]) << 4 | hexValue(text[5 + 2 * i]));
    return out;
}

Result<PresharedKey> PresharedKey::fromBinary(std::span<const uint8_t> bytes)
{
    auto k = binary32(bytes, "WireGuard pre-shared key");
    if (!k)
        return Unexpected(k.error());
    return PresharedKey{*k};
}

NodePrivate newNodePrivate()
{
    NodePrivate key;
    do {
        randomBytes(key.bytes.data(), key.bytes.size(), "generating node key");
        clamp(key.bytes);
    } while (key.isZero());
    return key;
}

NodePublic publicOf(const NodePrivate &key) { return NodePublic{x25519Base(key.bytes)}; }

PresharedKey newPresharedKey()
{
    PresharedKey key;
    do
        randomBytes(key.bytes.data(), key.bytes.size(), "generating WireGuard pre-shared key");
    while (key.isZero());
    return key;
}

KeyBytes discoPrivateForNode(const NodePrivate &key)
{
    KeyBytes d{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
              reinterpret_cast<const unsigned char *>(discoKeyLabel.data()), discoKeyLabel.size(), d.data(), &len)
        || len != d.size())
        fatal("deriving disco key: HMAC-SHA256 failed");
    clamp(d);
    return d;
}

DiscoPublic discoPublicForNode(const NodePrivate &key) { return DiscoPublic{x25519Base(discoPrivateForNode(key))}; }

} // namespace gossway

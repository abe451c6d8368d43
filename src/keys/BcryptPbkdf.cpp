#include "keys/BcryptPbkdf.h"

#include "keys/BlowfishPi.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace kestrow {

namespace {

// Blowfish as bcrypt needs it: the plain cipher plus the "expensive" key
// schedule. Not a general cipher API; nothing else uses it.
struct Blowfish {
    std::array<uint32_t, 18> p;
    std::array<uint32_t, 1024> s;

    Blowfish()
    {
        std::memcpy(p.data(), detail::kBlowfishPi, sizeof(p));
        std::memcpy(s.data(), detail::kBlowfishPi + 18, sizeof(s));
    }

    uint32_t f(uint32_t x) const
    {
        return ((s[x >> 24] + s[0x100 + ((x >> 16) & 0xff)]) ^ s[0x200 + ((x >> 8) & 0xff)])
            + s[0x300 + (x & 0xff)];
    }

    void encipher(uint32_t &xl, uint32_t &xr) const
    {
        uint32_t l = xl ^ p[0];
        uint32_t r = xr;
        for (int i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ p[i];
            l ^= f(r) ^ p[i + 1];
        }
        xl = r ^ p[17];
        xr = l;
    }

    // The next big-endian word of a byte string read as an endless cycle.
    static uint32_t streamWord(const uint8_t *data, size_t size, size_t &at)
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= size)
                at = 0;
            w = (w << 8) | data[at++];
        }
        return w;
    }

    void expand(const uint8_t *data, size_t dataSize, const uint8_t *key, size_t keySize)
    {
        size_t j = 0;
        for (auto &word : p)
            word ^= streamWord(key, keySize, j);
        j = 0;
        uint32_t l = 0, r = 0;
        auto next = [&](uint32_t *out) {
            if (dataSize) {
                l ^= streamWord(data, dataSize, j);
                r ^= streamWord(data, dataSize, j);
            }
            encipher(l, r);
            out[0] = l;
            out[1] = r;
        };
        for (size_t i = 0; i < p.size(); i += 2)
            next(&p[i]);
        for (size_t i = 0; i < s.size(); i += 2)
            next(&s[i]);
    }
};

constexpr size_t kHashSize = 32;

void bcryptHash(const uint8_t *sha2pass, const uint8_t *sha2salt, uint8_t *out)
{
    Blowfish state;
    state.expand(sha2salt, SHA512_DIGEST_LENGTH, sha2pass, SHA512_DIGEST_LENGTH);
    for (int i = 0; i < 64; ++i) {
        state.expand(nullptr, 0, sha2salt, SHA512_DIGEST_LENGTH);
        state.expand(nullptr, 0, sha2pass, SHA512_DIGEST_LENGTH);
    }
    static const uint8_t magic[kHashSize + 1] = "OxychromaticBlowfishSwatDynamite";
    uint32_t cdata[8];
    size_t j = 0;
    for (auto &word : cdata)
        word = Blowfish::streamWord(magic, kHashSize, j);
    for (int i = 0; i < 64; ++i)
        for (int b = 0; b < 8; b += 2)
            state.encipher(cdata[b], cdata[b + 1]);
    // Little-endian output words: the reference implementation's byte order.
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 0] = uint8_t(cdata[i]);
        out[4 * i + 1] = uint8_t(cdata[i] >> 8);
        out[4 * i + 2] = uint8_t(cdata[i] >> 16);
        out[4 * i + 3] = uint8_t(cdata[i] >> 24);
    }
    OPENSSL_cleanse(&state, sizeof(state));
}

} // namespace

std::optional<QByteArray> bcryptPbkdf(QByteArrayView passphrase, QByteArrayView salt, quint32 rounds,
                                      qsizetype length)
{
    if (rounds < 1 || passphrase.isEmpty() || salt.isEmpty() || length <= 0
        || size_t(length) > kHashSize * kHashSize)
        return std::nullopt;

    QByteArray key(length, '\0');
    const size_t keyLength = size_t(length);
    const size_t stride = (keyLength + kHashSize - 1) / kHashSize;
    size_t amount = (keyLength + stride - 1) / stride;

    uint8_t sha2pass[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const uint8_t *>(passphrase.data()), size_t(passphrase.size()), sha2pass);

    QByteArray countSalt = salt.toByteArray() + QByteArray(4, '\0');
    uint8_t sha2salt[SHA512_DIGEST_LENGTH];
    uint8_t out[kHashSize];
    uint8_t tmp[kHashSize];
    size_t left = keyLength;
    for (uint32_t count = 1; left > 0; ++count) {
        const qsizetype at = countSalt.size() - 4;
        countSalt[at] = char(count >> 24);
        countSalt[at + 1] = char(count >> 16);
        countSalt[at + 2] = char(count >> 8);
        countSalt[at + 3] = char(count);
        SHA512(reinterpret_cast<const uint8_t *>(countSalt.constData()), size_t(countSalt.size()), sha2salt);
        bcryptHash(sha2pass, sha2salt, tmp);
        std::memcpy(out, tmp, kHashSize);
        for (quint32 r = 1; r < rounds; ++r) {
            SHA512(tmp, kHashSize, sha2salt);
            bcryptHash(sha2pass, sha2salt, tmp);
            for (size_t k = 0; k < kHashSize; ++k)
                out[k] ^= tmp[k];
        }
        // Output bytes are spread over the key rather than concatenated.
        amount = std::min(amount, left);
        size_t i = 0;
        for (; i < amount; ++i) {
            const size_t dest = i * stride + (count - 1);
            if (dest >= keyLength)
                break;
            key[qsizetype(dest)] = char(out[i]);
        }
        left -= i;
    }
    OPENSSL_cleanse(sha2pass, sizeof(sha2pass));
    OPENSSL_cleanse(out, sizeof(out));
    OPENSSL_cleanse(tmp, sizeof(tmp));
    return key;
}

} // namespace kestrow

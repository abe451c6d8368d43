#pragma once

// The primitives of the WireGuard handshake and data plane, each a thin layer
// over OpenSSL 3 (BLAKE2s, HMAC, ChaCha20-Poly1305, X25519).

#include "link/library/Keys.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace gossway::wg {

using Hash32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

// HASH(a || b || …): unkeyed BLAKE2s-256.
Hash32 hash(std::initializer_list<std::span<const uint8_t>> parts);
// HMAC over BLAKE2s-256.
Hash32 hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac16 mac(std::span<const uint8_t> key, std::span<const uint8_t> input);
// KDF_n(key, input) of the WireGuard paper, n = 1 … 3.
std::array<Hash32, 3> kdf(const Hash32 &key, std::span<const uint8_t> input, int n);

// X25519; none when the shared point is all zero (a low-order peer key).
std::optional<Hash32> dh(const KeyBytes &privateKey, const KeyBytes &publicKey);
KeyBytes x25519Public(const KeyBytes &privateKey);
KeyBytes newX25519Private();

// One-shot ChaCha20-Poly1305 with the counter as nonce (4 zero bytes, then
// the counter little-endian), as the handshake uses it.
std::vector<uint8_t> seal(const Hash32 &key, uint64_t counter, std::span<const uint8_t> plain,
                          std::span<const uint8_t> ad);
std::optional<std::vector<uint8_t>> open(const Hash32 &key, uint64_t counter, std::span<const uint8_t> sealed,
                                         std::span<const uint8_t> ad);

// ChaCha20-Poly1305 under one key (the transport keys). Its cipher contexts
// are set up with the key once and die with it; a message only sets its
// nonce. Safe to use from several threads at once: each call takes a context
// no other thread is using.
class Aead {
public:
    explicit Aead(const Hash32 &key);
    ~Aead(); // wipes the key and frees the contexts
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;

    // Writes plain.size() + zeroPadding + 16 bytes to out: the plain text
    // followed by that many zero bytes, sealed, then the tag. In place when
    // out is plain.data().
    void seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t *out, size_t zeroPadding = 0) const;
    // Writes sealed.size() - 16 bytes to out (in place when out is
    // sealed.data()); false when the tag does not match.
    bool open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t *out) const;

    // Contexts kept per key: about one per thread that seals or opens at the
    // same moment (the crypto workers and the threads that send and
    // receive); a call that finds them all in use makes a passing one.
    static constexpr size_t Slots = 8;

private:
    struct alignas(64) Slot {
        mutable std::atomic<bool> busy{false};
        mutable void *ctx = nullptr; // set up with the key on first use
    };
    class Use;

    Hash32 m_key;
    std::array<Slot, Slots> m_slots;
};

// Wipes a secret where the compiler cannot drop the write.
void wipe(void *data, size_t size);

} // namespace gossway::wg

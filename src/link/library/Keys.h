#pragma once

#include "link/library/Error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gossway {

using KeyBytes = std::array<uint8_t, 32>;

// The node private key: a clamped X25519 scalar, the identity of one end.
struct NodePrivate {
    KeyBytes bytes{};

    bool isZero() const;
    std::string text() const; // "privkey:" + 64 hex digits
    static Result<NodePrivate> parseText(std::string_view text);
};

struct NodePublic {
    KeyBytes bytes{};

    bool isZero() const;
    bool operator==(const NodePublic &) const = default;
    bool less(const NodePublic &other) const { return bytes < other.bytes; }
    std::string text() const; // "nodekey:" + 64 hex digits
    void appendText(std::string &out) const { out += text(); }
    static Result<NodePublic> parseText(std::string_view text);
    static Result<NodePublic> fromBinary(std::span<const uint8_t> bytes);
};

struct DiscoPublic {
    KeyBytes bytes{};

    bool isZero() const;
    bool operator==(const DiscoPublic &) const = default;
    std::string text() const; // "discokey:" + 64 hex digits
    void appendText(std::string &out) const { out += text(); }
    static Result<DiscoPublic> parseText(std::string_view text);
    static Result<DiscoPublic> fromBinary(std::span<const uint8_t> bytes);
};

// The WireGuard pre-shared key. Compared without early exit, as it is a secret.
struct PresharedKey {
    KeyBytes bytes{};

    bool isZero() const;
    bool equal(const PresharedKey &other) const;
    std::string text() const; // "psk:" + 64 hex digits
    static Result<PresharedKey> parseText(std::string_view text);
    static Result<PresharedKey> fromBinary(std::span<const uint8_t> bytes);
};

// A new random node key; the process ends when the random source fails.
NodePrivate newNodePrivate();
NodePublic publicOf(const NodePrivate &key);
PresharedKey newPresharedKey();

// The disco key pair is derived from the node key, so an identity needs one secret.
KeyBytes discoPrivateForNode(const NodePrivate &key);
DiscoPublic discoPublicForNode(const NodePrivate &key);

// The fixed label of the disco-key derivation; never change it once identities exist.
inline constexpr std::string_view discoKeyLabel = "gossway disco key from node key version 1";

} // namespace gossway

#pragma once

// Discovery messages: the ping, pong and call-me-maybe that find a direct
// UDP path between two engines. On the wire a discovery packet is the 6-byte
// magic, the sender's disco public key and a NaCl box (X25519 shared key of
// the two disco keys, a fresh 24-byte nonce in front) around the message:
// type byte, version byte, payload. Endpoints travel as 16 bytes of address
// (IPv4 mapped into IPv6) and a big-endian port.

#include "link/library/Keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gossway::disco {

inline constexpr std::array<uint8_t, 6> Magic{0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t HeaderSize = Magic.size() + 32; // magic and sender key
inline constexpr size_t NonceSize = 24;
inline constexpr size_t BoxOverhead = 16;
inline constexpr size_t EndpointSize = 18;
// A call-me-maybe lists at most this many endpoints; more are cut.
inline constexpr size_t MaxEndpoints = 64;

using TxID = std::array<uint8_t, 12>;

// An address (4 or 16 bytes, kept as given) and a port.
struct Endpoint {
    std::vector<uint8_t> ip;
    uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
    auto operator<=>(const Endpoint &) const = default;
    std::string text() const; // "1.2.3.4:5" or "[fd00::1]:5"
};

struct Ping {
    TxID tx{};
    NodePublic nodeKey; // the sender's node key
};
struct Pong {
    TxID tx{};
    Endpoint source; // where the ping came from, as the answering end saw it
};
struct CallMeMaybe {
    std::vector<Endpoint> endpoints;
};
using Message = std::variant<Ping, Pong, CallMeMaybe>;

std::vector<uint8_t> encode(const Message &m);
// The message in a plaintext; none when its type, version or size is wrong.
std::optional<Message> decode(std::span<const uint8_t> plain);

// True when the bytes start with the magic and can hold a sender key and a box.
bool looksLikeDisco(std::span<const uint8_t> packet);
// The sender's disco key of a packet that looksLikeDisco.
DiscoPublic senderOf(std::span<const uint8_t> packet);

// The box key of a pair of disco keys (the X25519 shared secret, hashed as
// NaCl boxes do). Computed once per peer.
struct SharedKey {
    std::array<uint8_t, 32> bytes{};
    ~SharedKey();
};
bool sharedKey(const KeyBytes &ourPrivate, const DiscoPublic &theirs, SharedKey &out);

// A whole discovery packet: magic, our disco key, nonce and box.
std::vector<uint8_t> seal(const DiscoPublic &ourPublic, const SharedKey &key, const Message &m);
// Opens and decodes a packet from the peer whose shared key is given.
std::optional<Message> open(const SharedKey &key, std::span<const uint8_t> packet);

TxID newTxID();

} // namespace gossway::disco

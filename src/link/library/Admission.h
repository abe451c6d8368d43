#pragma once

// The admission handshake's relay packets. A client proves its key to a
// bridge server by sending a "meow" ping through the relay, which vouches for
// the sender's node key; the server answers with an acknowledgement once the
// key is admitted, or with a refusal when it is not, so that the client can
// say so at once instead of timing out. All travel outside WireGuard; a
// client that knows no refusal consumes it and keeps waiting.

#include "link/library/Keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace gossway {

inline constexpr std::array<uint8_t, 4> meowMagic = {'m', 'e', 'o', 'w'};
inline constexpr uint8_t meowTypePing = 1;
inline constexpr uint8_t meowTypeAck = 2;
inline constexpr uint8_t meowTypeRefused = 3;
inline constexpr size_t meowPingSize = 69;
inline constexpr size_t meowAckSize = 5;

struct MeowPing {
    NodePublic node;
    DiscoPublic disco;
};

// True when the packet begins with the four magic bytes.
bool isMeow(std::span<const uint8_t> packet);
// At least five bytes with the acknowledgement type (the magic unchecked).
bool isMeowAck(std::span<const uint8_t> packet);
// At least five bytes with the refusal type (the magic unchecked).
bool isMeowRefusal(std::span<const uint8_t> packet);

std::vector<uint8_t> meowPingPacket(const NodePublic &node, const DiscoPublic &disco);
std::vector<uint8_t> meowAckPacket();
std::vector<uint8_t> meowRefusalPacket();

// The start of the message of a handshake the server refused.
inline constexpr std::string_view meowRefusedMessage = "the server does not allow this key";

// A valid ping: at least 69 bytes, type 1, a disco key that is not all zero.
// The magic is the caller's to check; bytes after the 69th are ignored.
std::optional<MeowPing> ParseMeowPing(std::span<const uint8_t> packet);

} // namespace gossway

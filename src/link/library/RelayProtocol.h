#pragma once

// The relay's frame protocol, spoken over TLS after an HTTP upgrade:
//
//   client: GET /relay HTTP/1.1, Upgrade: gossway-relay
//   server: HTTP/1.1 101 Switching Protocols, then frames both ways.
//
// A frame is a type byte, a 4-byte big-endian payload length and the payload.
// The server opens with ServerKey (its public key and a fresh challenge); the
// client answers ClientInfo: its node key, a nonce and a NaCl box sealed from
// its node key to the server's key holding the challenge, which only the
// holder of the node private key can make. The server answers ServerInfo and
// from then on routes SendPacket frames as RecvPacket frames stamped with the
// authenticated sender.

#include "link/library/Keys.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace gossway::relay {

enum class FrameType : uint8_t {
    ServerKey = 1,
    ClientInfo = 2,
    ServerInfo = 3,
    SendPacket = 4,
    RecvPacket = 5,
    KeepAlive = 6,
    PeerGone = 7,
};

inline constexpr std::string_view upgradeToken = "gossway-relay";
inline constexpr std::string_view upgradePath = "/relay";
inline constexpr std::array<uint8_t, 8> serverKeyMagic = {'G', 'S', 'W', 'Y', 'R', 'L', 'Y', '1'};
inline constexpr size_t FrameHeaderSize = 5;
inline constexpr size_t MaxPacketSize = 64 * 1024;
inline constexpr size_t MaxFramePayload = 32 + MaxPacketSize;
inline constexpr uint8_t ProtocolVersion = 1;

using Challenge = std::array<uint8_t, 32>;
using BoxNonce = std::array<uint8_t, 24>;

struct Frame {
    FrameType type{};
    std::span<const uint8_t> payload;
};

// The outcome of looking at the front of a byte buffer.
struct FrameDecode {
    enum class Status { Frame, NeedMore, Invalid } status = Status::NeedMore;
    Frame frame;
    size_t consumed = 0; // header and payload, when a frame was found
};

// Decodes one frame from the front of `bytes`; Invalid for an unknown type or
// a length over MaxFramePayload, which ends the connection.
FrameDecode decodeFrame(std::span<const uint8_t> bytes);
// Only the header: the type and declared length, or none when invalid.
std::optional<std::pair<FrameType, uint32_t>> decodeHeader(std::span<const uint8_t, FrameHeaderSize> header);

std::vector<uint8_t> encodeFrame(FrameType type, std::span<const uint8_t> payload);
// A packet frame (SendPacket to dst, RecvPacket from src): key then bytes.
std::vector<uint8_t> encodePacketFrame(FrameType type, const NodePublic &key, std::span<const uint8_t> packet);
// The same frame appended to `out`, so that queued frames share one buffer.
void appendPacketFrame(std::vector<uint8_t> &out, FrameType type, const NodePublic &key, std::span<const uint8_t> packet);

struct ServerKeyMsg {
    NodePublic serverKey;
    Challenge challenge{};
};
std::vector<uint8_t> encodeServerKey(const ServerKeyMsg &m);
std::optional<ServerKeyMsg> parseServerKey(std::span<const uint8_t> payload);

struct ClientInfoMsg {
    NodePublic clientKey;
    BoxNonce nonce{};
    std::vector<uint8_t> sealed;
};
// The client's proof: the challenge and version sealed from its key to the server's.
std::vector<uint8_t> makeClientInfo(const NodePrivate &clientKey, const NodePublic &serverKey, const Challenge &challenge);
std::optional<ClientInfoMsg> parseClientInfo(std::span<const uint8_t> payload);
// True when the box opens under (client key, server private key) and holds this challenge.
bool verifyClientInfo(const ClientInfoMsg &m, const NodePrivate &serverKey, const Challenge &challenge);

struct PacketMsg {
    NodePublic key;
    std::span<const uint8_t> packet;
};
std::optional<PacketMsg> parsePacket(std::span<const uint8_t> payload);

struct PeerGoneMsg {
    NodePublic key;
    uint8_t reason = 0; // 0: not connected here
};
std::vector<uint8_t> encodePeerGone(const PeerGoneMsg &m);
std::optional<PeerGoneMsg> parsePeerGone(std::span<const uint8_t> payload);

// RFC 5389 binding requests and responses, as far as the relay and the
// network check need them.
namespace stun {
using TxID = std::array<uint8_t, 12>;
std::vector<uint8_t> bindingRequest(const TxID &tx);
// The transaction id of a well-formed binding request, or none.
std::optional<TxID> parseBindingRequest(std::span<const uint8_t> packet);
// A binding success response carrying XOR-MAPPED-ADDRESS of ip (4 or 16 bytes).
std::vector<uint8_t> bindingResponse(const TxID &tx, std::span<const uint8_t> ip, uint16_t port);
struct Mapped {
    TxID tx{};
    std::vector<uint8_t> ip;
    uint16_t port = 0;
};
std::optional<Mapped> parseBindingResponse(std::span<const uint8_t> packet);
} // namespace stun

} // namespace gossway::relay

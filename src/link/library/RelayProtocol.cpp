#include "link/library/RelayProtocol.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gossway::relay {

namespace {

void initSodium()
{
    static const bool ok = sodium_init() >= 0;
    if (!ok) {
        std::fprintf(stderr, "gossway: libsodium failed to start\n");
        std::abort();
    }
}

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr size_t clientInfoPlainSize = 32 + 1; // challenge, version

} // namespace

std::optional<std::pair<FrameType, uint32_t>> decodeHeader(std::span<const uint8_t, FrameHeaderSize> h)
{
    const uint8_t t = h[0];
    if (t < uint8_t(FrameType::ServerKey) || t > uint8_t(FrameType::PeerGone))
        return std::nullopt;
    const uint32_t len = be32(&h[1]);
    if (len > MaxFramePayload)
        return std::nullopt;
    return std::pair{FrameType(t), len};
}

FrameDecode decodeFrame(std::span<const uint8_t> bytes)
{
    FrameDecode d;
    if (bytes.size() < FrameHeaderSize)
        return d;
    const auto header = decodeHeader(bytes.first<FrameHeaderSize>());
    if (!header) {
        d.status = FrameDecode::Status::Invalid;
        return d;
    }
    if (bytes.size() - FrameHeaderSize < header->second)
        return d;
    d.status = FrameDecode::Status::Frame;
    d.frame.type = header->first;
    d.frame.payload = bytes.subspan(FrameHeaderSize, header->second);
    d.consumed = FrameHeaderSize + header->second;
    return d;
}

std::vector<uint8_t> encodeFrame(FrameType type, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> out(FrameHeaderSize + payload.size());
    out[0] = uint8_t(type);
    putBe32(&out[1], static_cast<uint32_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(&out[FrameHeaderSize], payload.data(), payload.size());
    return out;
}

std::vector<uint8_t> encodePacketFrame(FrameType type, const NodePublic &key, std::span<const uint8_t> packet)
{
    std::vector<uint8_t> out;
    appendPacketFrame(out, type, key, packet);
    return out;
}

void appendPacketFrame(std::vector<uint8_t> &out, FrameType type, const NodePublic &key, std::span<const uint8_t> packet)
{
    // Appended piece by piece: the packet is copied once and nothing is
    // zeroed first.
    uint8_t header[FrameHeaderSize];
    header[0] = uint8_t(type);
    putBe32(header + 1, static_cast<uint32_t>(32 + packet.size()));
    out.insert(out.end(), header, header + FrameHeaderSize);
    out.insert(out.end(), key.bytes.begin(), key.bytes.end());
    out.insert(out.end(), packet.begin(), packet.end());
}

std::vector<uint8_t> encodeServerKey(const ServerKeyMsg &m)
{
    std::vector<uint8_t> p(serverKeyMagic.begin(), serverKeyMagic.end());
    p.insert(p.end(), m.serverKey.bytes.begin(), m.serverKey.bytes.end());
    p.insert(p.end(), m.challenge.begin(), m.challenge.end());
    return encodeFrame(FrameType::ServerKey, p);
}

std::optional<ServerKeyMsg> parseServerKey(std::span<const uint8_t> p)
{
    if (p.size() != 8 + 32 + 32 || std::memcmp(p.data(), serverKeyMagic.data(), 8) != 0)
        return std::nullopt;
    ServerKeyMsg m;
    std::memcpy(m.serverKey.bytes.data(), &p[8], 32);
    std::memcpy(m.challenge.data(), &p[40], 32);
    return m;
}

std::vector<uint8_t> makeClientInfo(const NodePrivate &clientKey, const NodePublic &serverKey, const Challenge &challenge)
{
    initSodium();
    const NodePublic pub = publicOf(clientKey);
    BoxNonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    uint8_t plain[clientInfoPlainSize];
    std::memcpy(plain, challenge.data(), 32);
    plain[32] = ProtocolVersion;
    std::vector<uint8_t> sealed(clientInfoPlainSize + crypto_box_MACBYTES);
    if (crypto_box_easy(sealed.data(), plain, sizeof plain, nonce.data(), serverKey.bytes.data(),
                        clientKey.bytes.data())
        != 0)
        sealed.clear(); // a low-order server key: the server will refuse the empty proof
    std::vector<uint8_t> p(pub.bytes.begin(), pub.bytes.end());
    p.insert(p.end(), nonce.begin(), nonce.end());
    p.insert(p.end(), sealed.begin(), sealed.end());
    return encodeFrame(FrameType::ClientInfo, p);
}

std::optional<ClientInfoMsg> parseClientInfo(std::span<const uint8_t> p)
{
    if (p.size() != 32 + 24 + clientInfoPlainSize + crypto_box_MACBYTES)
        return std::nullopt;
    ClientInfoMsg m;
    std::memcpy(m.clientKey.bytes.data(), p.data(), 32);
    std::memcpy(m.nonce.data(), &p[32], 24);
    m.sealed.assign(p.begin() + 56, p.end());
    return m;
}

bool verifyClientInfo(const ClientInfoMsg &m, const NodePrivate &serverKey, const Challenge &challenge)
{
    initSodium();
    if (m.sealed.size() != clientInfoPlainSize + crypto_box_MACBYTES || m.clientKey.isZero())
        return false;
    uint8_t plain[clientInfoPlainSize];
    if (crypto_box_open_easy(plain, m.sealed.data(), m.sealed.size(), m.nonce.data(), m.clientKey.bytes.data(),
                             serverKey.bytes.data())
        != 0)
        return false;
    return sodium_memcmp(plain, challenge.data(), 32) == 0 && plain[32] == ProtocolVersion;
}

std::optional<PacketMsg> parsePacket(std::span<const uint8_t> p)
{
    if (p.size() < 32 || p.size() > 32 + MaxPacketSize)
        return std::nullopt;
    PacketMsg m;
    std::memcpy(m.key.bytes.data(), p.data(), 32);
    m.packet = p.subspan(32);
    return m;
}

std::vector<uint8_t> encodePeerGone(const PeerGoneMsg &m)
{
    std::vector<uint8_t> p(m.key.bytes.begin(), m.key.bytes.end());
    p.push_back(m.reason);
    return encodeFrame(FrameType::PeerGone, p);
}

std::optional<PeerGoneMsg> parsePeerGone(std::span<const uint8_t> p)
{
    if (p.size() != 33)
        return std::nullopt;
    PeerGoneMsg m;
    std::memcpy(m.key.bytes.data(), p.data(), 32);
    m.reason = p[32];
    return m;
}

namespace stun {

namespace {
constexpr uint32_t magicCookie = 0x2112A442;
constexpr uint16_t bindingRequestType = 0x0001;
constexpr uint16_t bindingSuccessType = 0x0101;
constexpr uint16_t xorMappedAddress = 0x0020;

// A well-formed header of the given type with attributes that fill the length exactly.
std::optional<TxID> checkHeader(std::span<const uint8_t> p, uint16_t type)
{
    if (p.size() < 20 || p.size() > 1500 || be16(&p[0]) != type || be32(&p[4]) != magicCookie)
        return std::nullopt;
    const size_t len = be16(&p[2]);
    if (len % 4 != 0 || len + 20 != p.size())
        return std::nullopt;
    size_t off = 20;
    while (off < p.size()) {
        if (p.size() - off < 4)
            return std::nullopt;
        const size_t alen = be16(&p[off + 2]);
        const size_t padded = (alen + 3) / 4 * 4;
        if (p.size() - off - 4 < padded)
            return std::nullopt;
        off += 4 + padded;
    }
    TxID tx;
    std::memcpy(tx.data(), &p[8], 12);
    return tx;
}
} // namespace

std::vector<uint8_t> bindingRequest(const TxID &tx)
{
    std::vector<uint8_t> p(20, 0);
    p[1] = 0x01;
    putBe32(&p[4], magicCookie);
    std::memcpy(&p[8], tx.data(), 12);
    return p;
}

std::optional<TxID> parseBindingRequest(std::span<const uint8_t> packet)
{
    return checkHeader(packet, bindingRequestType);
}

std::vector<uint8_t> bindingResponse(const TxID &tx, std::span<const uint8_t> ip, uint16_t port)
{
    const bool v4 = ip.size() == 4;
    const size_t alen = 4 + ip.size();
    std::vector<uint8_t> p(20 + 4 + alen, 0);
    p[0] = 0x01;
    p[1] = 0x01;
    p[2] = 0;
    p[3] = static_cast<uint8_t>(4 + alen);
    putBe32(&p[4], magicCookie);
    std::memcpy(&p[8], tx.data(), 12);
    p[20] = 0x00;
    p[21] = 0x20;
    p[22] = 0;
    p[23] = static_cast<uint8_t>(alen);
    p[25] = v4 ? 0x01 : 0x02;
    const uint16_t xport = static_cast<uint16_t>(port ^ (magicCookie >> 16));
    p[26] = static_cast<uint8_t>(xport >> 8);
    p[27] = static_cast<uint8_t>(xport);
    // The address is XORed with the cookie and, for IPv6, the transaction id.
    for (size_t i = 0; i < ip.size(); ++i)
        p[28 + i] = static_cast<uint8_t>(ip[i] ^ p[4 + i]);
    return p;
}

std::optional<Mapped> parseBindingResponse(std::span<const uint8_t> p)
{
    const auto tx = checkHeader(p, bindingSuccessType);
    if (!tx)
        return std::nullopt;
    size_t off = 20;
    while (off + 4 <= p.size()) {
        const uint16_t type = be16(&p[off]);
        const size_t alen = be16(&p[off + 2]);
        if (type == xorMappedAddress && alen >= 8) {
            const uint8_t family = p[off + 5];
            const size_t iplen = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
            if (iplen == 0 || alen < 4 + iplen)
                return std::nullopt;
            Mapped m;
            m.tx = *tx;
            m.port = static_cast<uint16_t>(be16(&p[off + 6]) ^ (magicCookie >> 16));
            for (size_t i = 0; i < iplen; ++i)
                m.ip.push_back(static_cast<uint8_t>(p[off + 8 + i] ^ p[4 + i]));
            return m;
        }
        off += 4 + (alen + 3) / 4 * 4;
    }
    return std::nullopt;
}

} // namespace stun

} // namespace gossway::relay

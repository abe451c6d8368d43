#include "link/library/Disco.h"

#include <sodium.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gossway::disco {

namespace {

constexpr uint8_t TypePing = 1;
constexpr uint8_t TypePong = 2;
constexpr uint8_t TypeCallMeMaybe = 3;
constexpr uint8_t Version = 0;
constexpr size_t PingSize = 2 + 12 + 32;
constexpr size_t PongSize = 2 + 12 + EndpointSize;

void ensureSodium()
{
    static const bool ok = sodium_init() >= 0;
    if (!ok) {
        std::fprintf(stderr, "gossway: libsodium failed to start\n");
        std::abort();
    }
}

void putEndpoint(std::vector<uint8_t> &out, const Endpoint &e)
{
    uint8_t b[EndpointSize] = {};
    if (e.ip.size() == 4) {
        b[10] = b[11] = 0xFF;
        std::memcpy(b + 12, e.ip.data(), 4);
    } else if (e.ip.size() == 16) {
        std::memcpy(b, e.ip.data(), 16);
    }
    b[16] = static_cast<uint8_t>(e.port >> 8);
    b[17] = static_cast<uint8_t>(e.port);
    out.insert(out.end(), b, b + EndpointSize);
}

Endpoint getEndpoint(const uint8_t *b)
{
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    Endpoint e;
    if (std::memcmp(b, mapped, 12) == 0)
        e.ip.assign(b + 12, b + 16);
    else
        e.ip.assign(b, b + 16);
    e.port = static_cast<uint16_t>(b[16] << 8 | b[17]);
    return e;
}

} // namespace

std::string Endpoint::text() const
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (ip.size() == 4) {
        inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    if (ip.size() == 16) {
        inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    return "invalid:" + std::to_string(port);
}

std::vector<uint8_t> encode(const Message &m)
{
    std::vector<uint8_t> out;
    if (const auto *p = std::get_if<Ping>(&m)) {
        out = {TypePing, Version};
        out.insert(out.end(), p->tx.begin(), p->tx.end());
        out.insert(out.end(), p->nodeKey.bytes.begin(), p->nodeKey.bytes.end());
    } else if (const auto *p = std::get_if<Pong>(&m)) {
        out = {TypePong, Version};
        out.insert(out.end(), p->tx.begin(), p->tx.end());
        putEndpoint(out, p->source);
    } else if (const auto *p = std::get_if<CallMeMaybe>(&m)) {
        out = {TypeCallMeMaybe, Version};
        const size_t n = std::min(p->endpoints.size(), MaxEndpoints);
        for (size_t i = 0; i < n; ++i)
            putEndpoint(out, p->endpoints[i]);
    }
    return out;
}

std::optional<Message> decode(std::span<const uint8_t> b)
{
    if (b.size() < 2 || b[1] != Version)
        return std::nullopt;
    switch (b[0]) {
    case TypePing: {
        // Later versions may pad a ping; the fields come first.
        if (b.size() < PingSize)
            return std::nullopt;
        Ping p;
        std::memcpy(p.tx.data(), &b[2], 12);
        std::memcpy(p.nodeKey.bytes.data(), &b[14], 32);
        return p;
    }
    case TypePong: {
        if (b.size() < PongSize)
            return std::nullopt;
        Pong p;
        std::memcpy(p.tx.data(), &b[2], 12);
        p.source = getEndpoint(&b[14]);
        return p;
    }
    case TypeCallMeMaybe: {
        const size_t body = b.size() - 2;
        if (body % EndpointSize != 0 || body / EndpointSize > MaxEndpoints)
            return std::nullopt;
        CallMeMaybe c;
        for (size_t off = 2; off < b.size(); off += EndpointSize) {
            Endpoint e = getEndpoint(&b[off]);
            if (e.port != 0)
                c.endpoints.push_back(std::move(e));
        }
        return c;
    }
    default:
        return std::nullopt;
    }
}

bool looksLikeDisco(std::span<const uint8_t> p)
{
    return p.size() >= HeaderSize + NonceSize + BoxOverhead && std::equal(Magic.begin(), Magic.end(), p.begin());
}

DiscoPublic senderOf(std::span<const uint8_t> p)
{
    DiscoPublic k;
    if (p.size() >= HeaderSize)
        std::memcpy(k.bytes.data(), &p[Magic.size()], 32);
    return k;
}

SharedKey::~SharedKey() { sodium_memzero(bytes.data(), bytes.size()); }

bool sharedKey(const KeyBytes &ourPrivate, const DiscoPublic &theirs, SharedKey &out)
{
    ensureSodium();
    return crypto_box_beforenm(out.bytes.data(), theirs.bytes.data(), ourPrivate.data()) == 0;
}

std::vector<uint8_t> seal(const DiscoPublic &ourPublic, const SharedKey &key, const Message &m)
{
    ensureSodium();
    const std::vector<uint8_t> plain = encode(m);
    std::vector<uint8_t> out(HeaderSize + NonceSize + plain.size() + BoxOverhead);
    std::memcpy(out.data(), Magic.data(), Magic.size());
    std::memcpy(&out[Magic.size()], ourPublic.bytes.data(), 32);
    uint8_t *nonce = &out[HeaderSize];
    randombytes_buf(nonce, NonceSize);
    crypto_box_easy_afternm(nonce + NonceSize, plain.data(), plain.size(), nonce, key.bytes.data());
    return out;
}

std::optional<Message> open(const SharedKey &key, std::span<const uint8_t> p)
{
    if (!looksLikeDisco(p))
        return std::nullopt;
    ensureSodium();
    const uint8_t *nonce = &p[HeaderSize];
    const size_t sealedSize = p.size() - HeaderSize - NonceSize;
    // Discovery messages are small; anything larger is no message of ours.
    if (sealedSize > 4096)
        return std::nullopt;
    std::vector<uint8_t> plain(sealedSize - BoxOverhead);
    if (crypto_box_open_easy_afternm(plain.data(), nonce + NonceSize, sealedSize, nonce, key.bytes.data()) != 0)
        return std::nullopt;
    return decode(plain);
}

TxID newTxID()
{
    ensureSodium();
    TxID t;
    randombytes_buf(t.data(), t.size());
    return t;
}

} // namespace gossway::disco

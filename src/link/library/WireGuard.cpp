#include "link/library/WireGuard.h"

#include "link/library/CryptoWorkers.h"
#include "link/library/PacketPool.h"
#include "link/library/SendBatch.h"

#include <openssl/rand.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gossway {

namespace {

constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view labelMac1 = "mac1----";

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe64(uint8_t *p, uint64_t v)
{
    putLe32(p, static_cast<uint32_t>(v));
    putLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

template <size_t N>
void copyTo(std::array<uint8_t, N> &dst, const uint8_t *src)
{
    std::memcpy(dst.data(), src, N);
}

} // namespace

// ---- IP prefixes and headers ----

bool IpPrefix::contains(std::span<const uint8_t> ip) const
{
    if ((ip.size() == 4) != v4 || (ip.size() != 4 && ip.size() != 16))
        return false;
    const unsigned full = bits / 8;
    if (std::memcmp(ip.data(), addr.data(), full) != 0)
        return false;
    const unsigned rest = bits % 8;
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (ip[full] & mask) == (addr[full] & mask);
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.size() > 64)
        return std::nullopt;
    const std::string host(text.substr(0, slash));
    const std::string_view bitsText = text.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 3)
        return std::nullopt;
    unsigned bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9')
            return std::nullopt;
        bits = bits * 10 + unsigned(c - '0');
    }
    IpPrefix p;
    if (inet_pton(AF_INET, host.c_str(), p.addr.data()) == 1) {
        p.v4 = true;
        if (bits > 32)
            return std::nullopt;
    } else if (inet_pton(AF_INET6, host.c_str(), p.addr.data()) == 1) {
        if (bits > 128)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    p.bits = static_cast<uint8_t>(bits);
    return p;
}

std::string IpPrefix::text() const
{
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(bits);
}

std::optional<IpHeaderInfo> inspectIpPacket(std::span<const uint8_t> p)
{
    if (p.empty())
        return std::nullopt;
    const int version = p[0] >> 4;
    if (version == 4) {
        if (p.size() < 20)
            return std::nullopt;
        const size_t total = size_t(p[2]) << 8 | p[3];
        if (total < 20 || total > p.size() || size_t(p[0] & 0x0F) * 4 < 20)
            return std::nullopt;
        return IpHeaderInfo{p.subspan(12, 4), p.subspan(16, 4), total};
    }
    if (version == 6) {
        if (p.size() < 40)
            return std::nullopt;
        const size_t total = 40 + (size_t(p[4]) << 8 | p[5]);
        if (total > p.size())
            return std::nullopt;
        return IpHeaderInfo{p.subspan(8, 16), p.subspan(24, 16), total};
    }
    return std::nullopt;
}

namespace wg {

// ---- message layouts ----

std::optional<MessageType> messageType(std::span<const uint8_t> b)
{
    if (b.size() < 4 || b[1] != 0 || b[2] != 0 || b[3] != 0)
        return std::nullopt;
    switch (b[0]) {
    case 1:
        return b.size() == InitiationSize ? std::optional(MessageType::Initiation) : std::nullopt;
    case 2:
        return b.size() == ResponseSize ? std::optional(MessageType::Response) : std::nullopt;
    case 3:
        return b.size() == CookieReplySize ? std::optional(MessageType::CookieReply) : std::nullopt;
    case 4:
        return b.size() >= MinTransportSize ? std::optional(MessageType::Transport) : std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<Initiation> decodeInitiation(std::span<const uint8_t> b)
{
    if (messageType(b) != MessageType::Initiation)
        return std::nullopt;
    Initiation m;
    m.sender = le32(&b[4]);
    copyTo(m.ephemeral, &b[8]);
    copyTo(m.encryptedStatic, &b[40]);
    copyTo(m.encryptedTimestamp, &b[88]);
    copyTo(m.mac1, &b[116]);
    copyTo(m.mac2, &b[132]);
    return m;
}

std::optional<Response> decodeResponse(std::span<const uint8_t> b)
{
    if (messageType(b) != MessageType::Response)
        return std::nullopt;
    Response m;
    m.sender = le32(&b[4]);
    m.receiver = le32(&b[8]);
    copyTo(m.ephemeral, &b[12]);
    copyTo(m.encryptedNothing, &b[44]);
    copyTo(m.mac1, &b[60]);
    copyTo(m.mac2, &b[76]);
    return m;
}

std::optional<CookieReply> decodeCookieReply(std::span<const uint8_t> b)
{
    if (messageType(b) != MessageType::CookieReply)
        return std::nullopt;
    CookieReply m;
    m.receiver = le32(&b[4]);
    copyTo(m.nonce, &b[8]);
    copyTo(m.encryptedCookie, &b[32]);
    return m;
}

std::optional<TransportHeader> decodeTransport(std::span<const uint8_t> b)
{
    if (messageType(b) != MessageType::Transport)
        return std::nullopt;
    return TransportHeader{le32(&b[4]), le64(&b[8]), b.subspan(TransportHeaderSize)};
}

// ---- replay window ----

bool ReplayWindow::accept(uint64_t counter)
{
    if (counter >= RejectAfterMessages)
        return false;
    if (!m_any) {
        m_any = true;
        m_highest = counter;
        m_seen.reset();
        m_seen.set(counter % ReplayWindowSize);
        return true;
    }
    if (counter > m_highest) {
        const uint64_t gap = counter - m_highest;
        if (gap >= ReplayWindowSize) {
            m_seen.reset();
        } else {
            for (uint64_t c = m_highest + 1; c <= counter; ++c)
                m_seen.reset(c % ReplayWindowSize);
        }
        m_highest = counter;
        m_seen.set(counter % ReplayWindowSize);
        return true;
    }
    if (m_highest - counter >= ReplayWindowSize)
        return false;
    if (m_seen.test(counter % ReplayWindowSize))
        return false;
    m_seen.set(counter % ReplayWindowSize);
    return true;
}

// ---- device state ----

using TimePoint = std::chrono::steady_clock::time_point;

struct Device::Keypair {
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
    std::unique_ptr<Aead> send;
    std::unique_ptr<Aead> recv;
    uint64_t sendCounter = 0;
    ReplayWindow replay;
    TimePoint created;
    bool initiator = false;
};

struct Device::Peer {
    NodePublic key;
    PeerConfig config;
    Hash32 initialHash{}; // H0 for handshakes we send to this peer
    Hash32 mac1Key{};     // HASH("mac1----" || peer public key)
    std::optional<Hash32> staticShared; // DH(our static, peer static)

    // Our handshake in flight, if any.
    struct Pending {
        uint32_t localIndex = 0;
        KeyBytes ephemeralPrivate{};
        Hash32 chainKey{};
        Hash32 hash{};
        TimePoint firstSent;
        TimePoint lastSent;
    };
    std::optional<Pending> pending;

    std::shared_ptr<Lane> tx = std::make_shared<Lane>();
    std::shared_ptr<RxLane> rx = std::make_shared<RxLane>();
    // Shared with messages being sealed or opened outside the lock.
    std::shared_ptr<Keypair> current;
    std::shared_ptr<Keypair> previous;
    std::shared_ptr<Keypair> next; // responder's, until the initiator's first data confirms it
    std::array<uint8_t, 12> lastTimestamp{};
    std::deque<std::vector<uint8_t>> queue;

    std::optional<TimePoint> keepaliveOwedSince; // data received, nothing sent since
    PeerStatus stats;

    ~Peer()
    {
        if (pending)
            wipe(pending->ephemeralPrivate.data(), pending->ephemeralPrivate.size());
    }
};

// What one call emits, handed to the hooks once the lock is released. A
// packet's call emits a single message, which stays out of the heap.
struct Device::Outbox {
    class List {
    public:
        void add(const NodePublic &key, std::vector<uint8_t> bytes)
        {
            if (!m_first)
                m_first.emplace(key, std::move(bytes));
            else
                m_more.emplace_back(key, std::move(bytes));
        }
        template <class F>
        void drain(F &&f)
        {
            if (m_first)
                f(m_first->first, std::move(m_first->second));
            for (auto &[key, bytes] : m_more)
                f(key, std::move(bytes));
        }

    private:
        std::optional<std::pair<NodePublic, std::vector<uint8_t>>> m_first;
        std::vector<std::pair<NodePublic, std::vector<uint8_t>>> m_more;
    };
    List transmit;
    // Transport messages to seal once the lock is let go, with their lanes.
    std::vector<SealItem> seals;
};

// A transport message built under the lock, sealed outside it.
struct Device::Sealing {
    std::shared_ptr<Keypair> kp;
    NodePublic peer;
    uint64_t counter = 0;
    size_t padded = 0;
    std::vector<uint8_t> msg; // header, plain text and padding, room for the tag
    bool sealed = false;      // under the lane's mutex
};

// A peer's outgoing transport messages in the order of their counters: each
// leaves once it and every one before it are sealed, whichever thread sealed
// them, so that threads sealing at once never put the peer's replay window
// out of reach.
struct Device::Lane {
    std::mutex m;
    std::deque<std::shared_ptr<Sealing>> queue;
    bool draining = false; // a thread is handing sealed messages on
};

// A received transport message: its header's fields, and its sealed part
// in a buffer of its own, opened in place.
struct Device::Opening {
    uint32_t receiver = 0;
    uint64_t counter = 0;
    size_t wireSize = 0;
    std::vector<uint8_t> bytes; // sealed; the plain text once opened
    bool authentic = false;
};

// Messages of one peer, consecutive as they arrived, opened by one thread.
struct Device::RxChunk {
    NodePublic peer;
    std::vector<std::pair<std::shared_ptr<Keypair>, Opening>> items;
    bool done = false; // opened; under the lane's mutex
};

// A peer's received packets in the order they arrived: a chunk's packets are
// delivered once it and every chunk before it are opened, by one thread at a
// time, which has them out (written to the stack) before it lets go. The
// peer's TCP would take packets out of order for losses.
struct Device::RxLane {
    std::mutex m;
    std::deque<std::shared_ptr<RxChunk>> queue;
    bool draining = false; // a thread is delivering
};

namespace {

// Keeps a device's items (messages to seal, or to open) until this thread's
// open SendBatch ends, then hands each device its own, in the order they
// came; false, and nothing kept, when no batch is open.
template <class Item, void (*Run)(const std::shared_ptr<Device> &, std::vector<Item> &)>
bool keepUntilBatchEnds(const std::shared_ptr<Device> &device, std::vector<Item> &items)
{
    struct Kept {
        std::shared_ptr<Device> device;
        std::vector<Item> items;
    };
    static thread_local std::vector<Kept> kept;
    static thread_local bool hooked = false;
    if (!hooked) {
        if (!SendBatch::atEnd([] {
                std::vector<Kept> work = std::move(kept);
                kept.clear();
                hooked = false;
                for (Kept &k : work)
                    Run(k.device, k.items);
            }))
            return false;
        hooked = true;
    }
    auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept &k) { return k.device == device; });
    if (it == kept.end())
        it = kept.insert(kept.end(), Kept{device, {}});
    for (auto &item : items)
        it->items.push_back(std::move(item));
    items.clear();
    return true;
}

} // namespace

Device::Device(const NodePrivate &key, Hooks hooks, Clock clock)
    : m_private(key), m_public(publicOf(key)), m_hooks(std::move(hooks)), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
    m_mac1Key = hash({bytesOf(labelMac1), m_public.bytes});
    const Hash32 c = hash({bytesOf(construction)});
    m_initialHash = hash({hash({c, bytesOf(identifier)}), m_public.bytes});
}

Device::~Device() { wipe(m_private.bytes.data(), m_private.bytes.size()); }

uint32_t Device::newIndexLocked()
{
    for (;;) {
        uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) {
            std::fprintf(stderr, "gossway: random source failed\n");
            std::abort();
        }
        if (v != 0 && !m_indexes.contains(v))
            return v;
    }
}

void Device::dropIndexLocked(uint32_t index)
{
    if (index != 0)
        m_indexes.erase(index);
}

std::array<uint8_t, 12> Device::timestampLocked()
{
    // TAI64N; kept strictly increasing so that a quick re-handshake is never
    // taken for a replay by the responder.
    auto now = std::chrono::system_clock::now();
    if (now <= m_lastTimestamp)
        now = m_lastTimestamp + std::chrono::nanoseconds(1);
    m_lastTimestamp = now;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const uint64_t secs = (1ull << 62) + uint64_t(ns / 1000000000);
    const uint32_t nanos = uint32_t(ns % 1000000000);
    std::array<uint8_t, 12> t{};
    for (int i = 0; i < 8; ++i)
        t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
    return t;
}

Device::Peer *Device::peerLocked(const NodePublic &key, bool create)
{
    auto it = m_peers.find(key);
    if (it != m_peers.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto peer = std::make_unique<Peer>();
    peer->key = key;
    peer->stats.key = key;
    const Hash32 c = hash({bytesOf(construction)});
    peer->initialHash = hash({hash({c, bytesOf(identifier)}), key.bytes});
    peer->mac1Key = hash({bytesOf(labelMac1), key.bytes});
    peer->staticShared = dh(m_private.bytes, key.bytes);
    return m_peers.emplace(key, std::move(peer)).first->second.get();
}

bool Device::keypairUsable(const Keypair &kp) const { return keypairUsable(kp, m_clock()); }

bool Device::keypairUsable(const Keypair &kp, TimePoint now) const
{
    return now - kp.created < RejectAfterTime && kp.sendCounter < RejectAfterMessages;
}

void Device::sealAndTransmit(Device &device, std::vector<SealItem> &seals)
{
    for (auto &[lane, s] : seals) {
        uint8_t *body = &s->msg[TransportHeaderSize];
        s->kp->send->seal(s->counter, std::span<const uint8_t>(body, s->padded), body);
    }
    // Marked sealed all at once, then handed on: one thread's messages
    // leave together, in as few system calls as the batch allows.
    for (size_t i = 0; i < seals.size();) {
        size_t j = i;
        std::lock_guard l(seals[i].first->m);
        for (; j < seals.size() && seals[j].first == seals[i].first; ++j)
            seals[j].second->sealed = true;
        i = j;
    }
    std::vector<std::shared_ptr<Sealing>> run; // one allocation per call, not per message
    for (size_t i = 0; i < seals.size(); ++i) {
        Lane *lane = seals[i].first.get();
        if (i > 0 && seals[i - 1].first.get() == lane)
            continue;
        {
            std::lock_guard l(lane->m);
            if (lane->draining)
                continue; // the thread handing messages on takes these too
            lane->draining = true;
        }
        for (;;) {
            {
                std::lock_guard l(lane->m);
                while (!lane->queue.empty() && lane->queue.front()->sealed) {
                    run.push_back(std::move(lane->queue.front()));
                    lane->queue.pop_front();
                }
                if (run.empty()) {
                    lane->draining = false;
                    break;
                }
            }
            for (auto &r : run)
                if (device.m_hooks.transmit)
                    device.m_hooks.transmit(r->peer, std::move(r->msg));
            run.clear();
            // Out before the lane is let go: messages another thread hands
            // on next must not leave ahead of these from a batch still
            // open here. A peer's TCP takes packets out of order for
            // losses, and halves its sending for each.
            SendBatch::sendQueued();
        }
    }
    seals.clear();
}

void Device::dispatchSeals(const std::shared_ptr<Device> &device,
                           std::vector<SealItem> &seals)
{
    CryptoWorkers &workers = CryptoWorkers::shared();
    constexpr size_t JobSize = CryptoWorkers::JobSize;
    if (seals.size() <= JobSize || workers.size() == 0) {
        sealAndTransmit(*device, seals);
        return;
    }
    // Jobs of about equal size; the lanes put their messages back in order.
    // The sending thread goes back to its reading meanwhile.
    using Seals = std::vector<SealItem>;
    const size_t jobs = (seals.size() + JobSize - 1) / JobSize;
    size_t begin = 0;
    for (size_t k = 1; k <= jobs; ++k) {
        const size_t end = seals.size() * k / jobs;
        auto part = std::make_shared<Seals>(std::make_move_iterator(seals.begin() + ptrdiff_t(begin)),
                                            std::make_move_iterator(seals.begin() + ptrdiff_t(end)));
        begin = end;
        if (!workers.post([device, part] {
                SendBatch batch;
                sealAndTransmit(*device, *part);
            }))
            sealAndTransmit(*device, *part);
    }
    seals.clear();
}

void Device::flush(Outbox &out)
{
    if (!out.seals.empty()) {
        // Inside a batch the seal waits for its end, outside whatever lock the
        // caller holds now; messages of one thread keep their order.
        const std::shared_ptr<Device> self = weak_from_this().lock();
        if (!self || !keepUntilBatchEnds<SealItem, &Device::dispatchSeals>(self, out.seals))
            sealAndTransmit(*this, out.seals);
    }
    out.transmit.drain([this](const NodePublic &key, std::vector<uint8_t> bytes) {
        if (m_hooks.transmit)
            m_hooks.transmit(key, std::move(bytes));
    });
}

// ---- handshake: initiator ----

void Device::startHandshakeLocked(Peer &peer, Outbox &out, bool isRetry)
{
    const TimePoint now = m_clock();
    if (peer.pending && !isRetry && now - peer.pending->lastSent < RekeyTimeout)
        return; // one initiation per retry interval
    if (!peer.staticShared)
        return;

    Peer::Pending p;
    p.firstSent = (isRetry && peer.pending) ? peer.pending->firstSent : now;
    if (peer.pending) {
        dropIndexLocked(peer.pending->localIndex);
        wipe(peer.pending->ephemeralPrivate.data(), 32);
    }
    p.localIndex = newIndexLocked();
    p.ephemeralPrivate = newX25519Private();
    const KeyBytes ephemeralPublic = x25519Public(p.ephemeralPrivate);

    std::vector<uint8_t> msg(InitiationSize, 0);
    msg[0] = 1;
    putLe32(&msg[4], p.localIndex);

    Hash32 c = hash({bytesOf(construction)});
    Hash32 h = peer.initialHash;
    c = kdf(c, ephemeralPublic, 1)[0];
    std::memcpy(&msg[8], ephemeralPublic.data(), 32);
    h = hash({h, ephemeralPublic});

    auto es = dh(p.ephemeralPrivate, peer.key.bytes);
    if (!es)
        return;
    auto k = kdf(c, *es, 2);
    c = k[0];
    auto sealedStatic = seal(k[1], 0, m_public.bytes, h);
    std::memcpy(&msg[40], sealedStatic.data(), 48);
    h = hash({h, sealedStatic});

    k = kdf(c, *peer.staticShared, 2);
    c = k[0];
    auto sealedTime = seal(k[1], 0, timestampLocked(), h);
    std::memcpy(&msg[88], sealedTime.data(), 28);
    h = hash({h, sealedTime});
    wipe(k.data(), sizeof k);

    const Mac16 m1 = mac(peer.mac1Key, std::span(msg).first(116));
    std::memcpy(&msg[116], m1.data(), 16);

    p.chainKey = c;
    p.hash = h;
    p.lastSent = now;
    m_indexes[p.localIndex] = peer.key;
    peer.pending = p;
    out.transmit.add(peer.key, std::move(msg));
    peer.keepaliveOwedSince.reset();
}

void Device::consumeResponse(std::span<const uint8_t> bytes, Outbox &out)
{
    const auto m = decodeResponse(bytes);
    if (!m || mac(m_mac1Key, bytes.first(60)) != m->mac1) {
        ++m_drops.handshakeRejected;
        return;
    }
    auto idx = m_indexes.find(m->receiver);
    Peer *peer = idx == m_indexes.end() ? nullptr : peerLocked(idx->second, false);
    if (!peer || !peer->pending || peer->pending->localIndex != m->receiver) {
        ++m_drops.unknownIndex;
        return;
    }
    Peer::Pending &p = *peer->pending;
    Hash32 c = p.chainKey;
    Hash32 h = p.hash;
    c = kdf(c, m->ephemeral, 1)[0];
    h = hash({h, m->ephemeral});
    auto ee = dh(p.ephemeralPrivate, m->ephemeral);
    auto se = dh(m_private.bytes, m->ephemeral);
    if (!ee || !se) {
        ++m_drops.handshakeRejected;
        return;
    }
    c = kdf(c, *ee, 1)[0];
    c = kdf(c, *se, 1)[0];
    auto k3 = kdf(c, peer->config.presharedKey.bytes, 3);
    c = k3[0];
    h = hash({h, k3[1]});
    if (!open(k3[2], 0, m->encryptedNothing, h)) {
        // A wrong pre-shared key ends here: the handshake never completes.
        ++m_drops.handshakeRejected;
        return;
    }
    const auto t = kdf(c, {}, 2);
    auto kp = std::make_unique<Keypair>();
    kp->localIndex = p.localIndex;
    kp->remoteIndex = m->sender;
    kp->send = std::make_unique<Aead>(t[0]);
    kp->recv = std::make_unique<Aead>(t[1]);
    kp->created = m_clock();
    kp->initiator = true;
    wipe(p.ephemeralPrivate.data(), 32);
    peer->pending.reset();
    // The index now names the keypair.
    m_indexes[kp->localIndex] = peer->key;
    installKeypairLocked(*peer, std::move(kp), out);

    // Send what waited; with nothing waiting, a keep-alive confirms the keys.
    if (peer->queue.empty()) {
        sendLocked(*peer, std::span<const uint8_t>{}, out);
    } else {
        auto queued = std::move(peer->queue);
        peer->queue.clear();
        for (auto &packet : queued)
            sendLocked(*peer, packet, out);
    }
}

void Device::installKeypairLocked(Peer &peer, std::unique_ptr<Keypair> kp, Outbox &)
{
    ++peer.stats.handshakes;
    peer.stats.lastHandshake = m_clock();
    if (kp->initiator) {
        if (peer.next) {
            dropIndexLocked(peer.next->localIndex);
            peer.next.reset();
        }
        if (peer.previous)
            dropIndexLocked(peer.previous->localIndex);
        peer.previous = std::move(peer.current);
        peer.current = std::move(kp);
    } else {
        if (peer.next)
            dropIndexLocked(peer.next->localIndex);
        peer.next = std::move(kp);
    }
}

// ---- handshake: responder ----

void Device::consumeInitiation(std::span<const uint8_t> bytes, Outbox &out)
{
    const auto m = decodeInitiation(bytes);
    if (!m || mac(m_mac1Key, bytes.first(116)) != m->mac1) {
        ++m_drops.handshakeRejected;
        return;
    }
    Hash32 c = hash({bytesOf(construction)});
    Hash32 h = m_initialHash;
    c = kdf(c, m->ephemeral, 1)[0];
    h = hash({h, m->ephemeral});
    auto es = dh(m_private.bytes, m->ephemeral);
    if (!es) {
        ++m_drops.handshakeRejected;
        return;
    }
    auto k = kdf(c, *es, 2);
    c = k[0];
    auto peerStatic = open(k[1], 0, m->encryptedStatic, h);
    if (!peerStatic || peerStatic->size() != 32) {
        ++m_drops.handshakeRejected;
        return;
    }
    h = hash({h, m->encryptedStatic});
    NodePublic peerKey;
    std::memcpy(peerKey.bytes.data(), peerStatic->data(), 32);

    std::optional<PeerConfig> config = m_hooks.peerConfig ? m_hooks.peerConfig(peerKey) : std::nullopt;
    if (!config) {
        ++m_drops.handshakeRejected;
        return;
    }
    Peer *peer = peerLocked(peerKey, true);
    peer->config = std::move(*config);
    if (!peer->staticShared) {
        ++m_drops.handshakeRejected;
        return;
    }
    k = kdf(c, *peer->staticShared, 2);
    c = k[0];
    auto timestamp = open(k[1], 0, m->encryptedTimestamp, h);
    if (!timestamp || timestamp->size() != 12
        || std::memcmp(timestamp->data(), peer->lastTimestamp.data(), 12) <= 0) {
        // A replayed initiation carries an old timestamp.
        ++m_drops.handshakeRejected;
        return;
    }
    h = hash({h, m->encryptedTimestamp});
    std::memcpy(peer->lastTimestamp.data(), timestamp->data(), 12);

    // Response.
    KeyBytes ephemeralPrivate = newX25519Private();
    const KeyBytes ephemeralPublic = x25519Public(ephemeralPrivate);
    const uint32_t localIndex = newIndexLocked();
    std::vector<uint8_t> msg(ResponseSize, 0);
    msg[0] = 2;
    putLe32(&msg[4], localIndex);
    putLe32(&msg[8], m->sender);
    std::memcpy(&msg[12], ephemeralPublic.data(), 32);
    c = kdf(c, ephemeralPublic, 1)[0];
    h = hash({h, ephemeralPublic});
    auto ee = dh(ephemeralPrivate, m->ephemeral);
    auto se = dh(ephemeralPrivate, peerKey.bytes);
    wipe(ephemeralPrivate.data(), 32);
    if (!ee || !se) {
        ++m_drops.handshakeRejected;
        return;
    }
    c = kdf(c, *ee, 1)[0];
    c = kdf(c, *se, 1)[0];
    auto k3 = kdf(c, peer->config.presharedKey.bytes, 3);
    c = k3[0];
    h = hash({h, k3[1]});
    auto empty = seal(k3[2], 0, {}, h);
    std::memcpy(&msg[44], empty.data(), 16);
    const Mac16 m1 = mac(peer->mac1Key, std::span(msg).first(60));
    std::memcpy(&msg[60], m1.data(), 16);

    const auto t = kdf(c, {}, 2);
    auto kp = std::make_unique<Keypair>();
    kp->localIndex = localIndex;
    kp->remoteIndex = m->sender;
    kp->recv = std::make_unique<Aead>(t[0]);
    kp->send = std::make_unique<Aead>(t[1]);
    kp->created = m_clock();
    kp->initiator = false;
    m_indexes[localIndex] = peerKey;
    installKeypairLocked(*peer, std::move(kp), out);
    out.transmit.add(peerKey, std::move(msg));
}

// ---- transport ----

void Device::sendLocked(Peer &peer, std::span<const uint8_t> payload, Outbox &out)
{
    const std::span<const uint8_t> one[] = {payload};
    std::shared_ptr<Sealing> built[] = {buildSealing(payload)};
    sendLocked(peer, one, built, out);
}

std::shared_ptr<Device::Sealing> Device::buildSealing(std::span<const uint8_t> payload)
{
    // Zero padding to a multiple of 16 hides the exact packet length. The
    // message is built once, sealed in place: header, packet, padding, tag.
    auto s = std::make_shared<Sealing>();
    s->padded = (payload.size() + 15) / 16 * 16;
    s->msg = packetpool::take();
    s->msg.reserve(TransportHeaderSize + s->padded + 16);
    s->msg.resize(TransportHeaderSize);
    s->msg.insert(s->msg.end(), payload.begin(), payload.end());
    s->msg.resize(TransportHeaderSize + s->padded + 16);
    return s;
}

void Device::sendLocked(Peer &peer, std::span<const std::span<const uint8_t>> payloads,
                        std::span<std::shared_ptr<Sealing>> built, Outbox &out)
{
    const TimePoint now = m_clock();
    size_t done = 0;
    while (done < payloads.size()) {
        Keypair *kp = peer.current.get();
        if (!kp || !keypairUsable(*kp, now)) {
            for (; done < payloads.size(); ++done) {
                packetpool::give(std::move(built[done]->msg));
                if (payloads[done].empty())
                    continue;
                if (peer.queue.size() >= MaxQueuedPackets)
                    peer.queue.pop_front();
                peer.queue.emplace_back(payloads[done].begin(), payloads[done].end());
            }
            startHandshakeLocked(peer, out, false);
            return;
        }
        // As many as the keypair may still seal, joined to the lane at once
        // under the device's lock: the lane's order is the counters'.
        const size_t take = size_t(std::min<uint64_t>(payloads.size() - done, RejectAfterMessages - kp->sendCounter));
        {
            std::lock_guard l(peer.tx->m);
            for (size_t i = done; i < done + take; ++i) {
                Sealing &s = *built[i];
                s.kp = peer.current;
                s.peer = peer.key;
                s.counter = kp->sendCounter++;
                s.msg[0] = 4;
                putLe32(&s.msg[4], kp->remoteIndex);
                putLe64(&s.msg[8], s.counter);
                peer.stats.txBytes += s.msg.size();
                peer.tx->queue.push_back(built[i]);
                out.seals.emplace_back(peer.tx, std::move(built[i]));
            }
        }
        done += take;
        peer.keepaliveOwedSince.reset();

        // The initiator of a keypair renews it in time.
        if (kp->initiator && (now - kp->created >= RekeyAfterTime || kp->sendCounter >= RekeyAfterMessages))
            startHandshakeLocked(peer, out, false);
    }
}

void Device::consumeTransport(std::span<const uint8_t> bytes)
{
    const auto m = decodeTransport(bytes);
    std::shared_ptr<Keypair> kp;
    NodePublic peerKey;
    {
        std::lock_guard lock(m_mutex);
        auto idx = m_indexes.find(m->receiver);
        Peer *peer = idx == m_indexes.end() ? nullptr : peerLocked(idx->second, false);
        if (peer)
            for (const auto &candidate : {peer->current, peer->next, peer->previous})
                if (candidate && candidate->localIndex == m->receiver)
                    kp = candidate;
        if (!kp) {
            ++m_drops.unknownIndex;
            return;
        }
        if (m_clock() - kp->created >= RejectAfterTime || m->counter >= RejectAfterMessages) {
            ++m_drops.expired;
            return;
        }
        peerKey = peer->key;
    }
    // Opened without the lock; the replay window and the rest take it again.
    std::vector<uint8_t> plain = packetpool::takeSized(m->sealed.size() - 16);
    const bool authentic = kp->recv->open(m->counter, m->sealed, plain.data());
    // Not kept per thread: delivering may bring this thread back here.
    std::vector<std::vector<uint8_t>> ready;
    Outbox out;
    {
        std::lock_guard lock(m_mutex);
        if (!authentic) {
            ++m_drops.authFailed;
            return;
        }
        // A peer removed meanwhile takes its packets with it.
        if (Peer *peer = peerLocked(peerKey, false))
            receivedLocked(*peer, kp, m->counter, std::move(plain), bytes.size(), out, ready);
    }
    flush(out);
    for (auto &packet : ready)
        if (m_hooks.deliver)
            m_hooks.deliver(peerKey, std::move(packet));
}

void Device::openKept(const std::shared_ptr<Device> &device, std::vector<Opening> &messages)
{
    device->receiveTransport(std::move(messages));
}

void Device::receiveTransport(std::vector<Opening> &&messages)
{
    // Under the lock each message finds its keypair and joins its peer's
    // lane in the order of arrival; the rest happens outside it.
    std::vector<std::pair<std::shared_ptr<RxChunk>, std::shared_ptr<RxLane>>> chunks;
    {
        std::lock_guard lock(m_mutex);
        const TimePoint now = m_clock();
        Peer *last = nullptr;
        for (Opening &m : messages) {
            auto idx = m_indexes.find(m.receiver);
            Peer *peer = idx == m_indexes.end() ? nullptr : peerLocked(idx->second, false);
            std::shared_ptr<Keypair> kp;
            if (peer)
                for (const auto &candidate : {peer->current, peer->next, peer->previous})
                    if (candidate && candidate->localIndex == m.receiver)
                        kp = candidate;
            if (!kp) {
                ++m_drops.unknownIndex;
                packetpool::give(std::move(m.bytes));
                continue;
            }
            if (now - kp->created >= RejectAfterTime || m.counter >= RejectAfterMessages) {
                ++m_drops.expired;
                packetpool::give(std::move(m.bytes));
                continue;
            }
            if (peer != last || chunks.back().first->items.size() >= CryptoWorkers::JobSize) {
                auto chunk = std::make_shared<RxChunk>();
                chunk->peer = peer->key;
                {
                    std::lock_guard l(peer->rx->m);
                    peer->rx->queue.push_back(chunk);
                }
                chunks.emplace_back(std::move(chunk), peer->rx);
                last = peer;
            }
            chunks.back().first->items.emplace_back(std::move(kp), std::move(m));
        }
    }
    // A lone chunk (a keystroke's packet, an acknowledgement) is opened here
    // and waits for no other thread; more go to the workers, and this
    // thread goes back to its reading.
    std::shared_ptr<Device> self = messages.size() > CryptoWorkers::JobSize ? weak_from_this().lock() : nullptr;
    CryptoWorkers &workers = CryptoWorkers::shared();
    for (auto &[chunk, lane] : chunks) {
        if (self && workers.post([self, chunk, lane] {
                SendBatch batch;
                openChunk(*self, chunk, lane);
            }))
            continue;
        openChunk(*this, chunk, lane);
    }
}

void Device::openChunk(Device &device, const std::shared_ptr<RxChunk> &chunk, const std::shared_ptr<RxLane> &lane)
{
    for (auto &[kp, m] : chunk->items) {
        m.authentic = kp->recv->open(m.counter, m.bytes, m.bytes.data());
        if (m.authentic)
            m.bytes.resize(m.bytes.size() - 16);
    }
    {
        std::lock_guard l(lane->m);
        chunk->done = true;
        if (lane->draining)
            return; // the thread delivering takes this one too
        lane->draining = true;
    }
    SendBatch batch;
    std::vector<std::shared_ptr<RxChunk>> run;
    std::vector<std::vector<uint8_t>> ready;
    bool unwritten = false;
    for (;;) {
        {
            std::lock_guard l(lane->m);
            while (!lane->queue.empty() && lane->queue.front()->done) {
                run.push_back(std::move(lane->queue.front()));
                lane->queue.pop_front();
            }
            if (run.empty() && !unwritten) {
                lane->draining = false;
                return;
            }
        }
        if (run.empty()) {
            // Written to the stack, in runs as long as what was delivered
            // allows, before the lane is let go: packets another thread
            // delivers next must not overtake these.
            SendBatch::finishQueued();
            unwritten = false;
            continue;
        }
        // The replay window and the keys' confirmation see the messages in
        // the order they arrived, as if one thread had opened them all: a
        // message opened late by a slow worker is never taken for one that
        // fell behind the window.
        Outbox out;
        {
            std::lock_guard lock(device.m_mutex);
            // A peer removed meanwhile takes its packets with it.
            Peer *peer = device.peerLocked(run.front()->peer, false);
            for (auto &c : run)
                for (auto &[kp, m] : c->items) {
                    if (!m.authentic)
                        ++device.m_drops.authFailed;
                    else if (peer)
                        device.receivedLocked(*peer, kp, m.counter, std::move(m.bytes), m.wireSize, out, ready);
                }
        }
        const NodePublic peer = run.front()->peer;
        run.clear();
        device.flush(out);
        for (auto &packet : ready)
            if (device.m_hooks.deliver)
                device.m_hooks.deliver(peer, std::move(packet));
        ready.clear();
        unwritten = true;
    }
}

void Device::receivedLocked(Peer &peerRef, const std::shared_ptr<Keypair> &kp, uint64_t counter,
                            std::vector<uint8_t> &&plain, size_t wireSize, Outbox &out,
                            std::vector<std::vector<uint8_t>> &ready)
{
    Peer *peer = &peerRef;
    // The window moves only for authentic packets.
    if (!kp->replay.accept(counter)) {
        ++m_drops.replayed;
        return;
    }
    const TimePoint now = m_clock();
    peer->stats.rxBytes += wireSize;
    if (kp == peer->next) {
        // The initiator used the new keys: they become current.
        if (peer->previous)
            dropIndexLocked(peer->previous->localIndex);
        peer->previous = std::move(peer->current);
        peer->current = std::move(peer->next);
        if (!peer->queue.empty()) {
            auto queued = std::move(peer->queue);
            peer->queue.clear();
            for (auto &packet : queued)
                sendLocked(*peer, packet, out);
        }
    }
    // An initiator's keys near their end are renewed by the receiving side too.
    if (peer->current && peer->current->initiator
        && now - peer->current->created >= RejectAfterTime - KeepaliveTimeout - RekeyTimeout)
        startHandshakeLocked(*peer, out, false);

    if (plain.empty())
        return; // keep-alive
    if (!peer->keepaliveOwedSince)
        peer->keepaliveOwedSince = now;
    const auto ip = inspectIpPacket(plain);
    if (!ip) {
        ++m_drops.notIP;
        return;
    }
    const bool allowed = std::any_of(peer->config.allowedIPs.begin(), peer->config.allowedIPs.end(),
                                     [&](const IpPrefix &p) { return p.contains(ip->source); });
    if (!allowed) {
        ++m_drops.sourceNotAllowed;
        return;
    }
    plain.resize(ip->totalLength);
    ready.push_back(std::move(plain));
}

// ---- entry points ----

bool Device::send(const NodePublic &peerKey, std::span<const uint8_t> ipPacket)
{
    const std::span<const uint8_t> one[] = {ipPacket};
    return sendAll(peerKey, one);
}

bool Device::sendAll(const NodePublic &peerKey, std::span<const std::span<const uint8_t>> ipPackets)
{
    // The messages are built before the lock, which the receiving path
    // takes for every message; under it they only get their keypair's index
    // and counters.
    static thread_local std::vector<std::shared_ptr<Sealing>> built;
    built.clear();
    for (const auto &packet : ipPackets)
        built.push_back(buildSealing(packet));
    Outbox out;
    {
        std::lock_guard lock(m_mutex);
        Peer *peer = peerLocked(peerKey, false);
        if (!peer || !peer->current) {
            // Each new session takes the peer's configuration afresh.
            std::optional<PeerConfig> config = m_hooks.peerConfig ? m_hooks.peerConfig(peerKey) : std::nullopt;
            if (!config) {
                for (auto &b : built)
                    packetpool::give(std::move(b->msg));
                return false;
            }
            peer = peerLocked(peerKey, true);
            peer->config = std::move(*config);
        }
        sendLocked(*peer, ipPackets, built, out);
    }
    flush(out);
    return true;
}

void Device::receive(std::span<const uint8_t> message)
{
    if (messageType(message) == MessageType::Transport) {
        // Without workers a message is opened and delivered here, from the
        // caller's buffer: that thread alone receives, in order.
        if (CryptoWorkers::shared().size() == 0) {
            consumeTransport(message);
            return;
        }
        // Copied: the caller's buffer is its own only for this call, and
        // inside a batch the message is opened when the batch ends (by a
        // worker, in a large one).
        const auto header = decodeTransport(message);
        Opening m{header->receiver, header->counter, message.size(), packetpool::takeSized(header->sealed.size())};
        std::memcpy(m.bytes.data(), header->sealed.data(), header->sealed.size());
        std::vector<Opening> one;
        one.push_back(std::move(m));
        const std::shared_ptr<Device> self = weak_from_this().lock();
        if (!self || !keepUntilBatchEnds<Opening, &Device::openKept>(self, one))
            receiveTransport(std::move(one));
        return;
    }
    Outbox out;
    {
        std::lock_guard lock(m_mutex);
        switch (messageType(message).value_or(MessageType{0})) {
        case MessageType::Initiation:
            consumeInitiation(message, out);
            break;
        case MessageType::Response:
            consumeResponse(message, out);
            break;
        case MessageType::Transport:
            break;
        case MessageType::CookieReply:
            // This end sends no cookies and so expects none; ignored.
            break;
        default:
            ++m_drops.malformed;
            break;
        }
    }
    flush(out);
}

void Device::tick()
{
    Outbox out;
    {
        std::lock_guard lock(m_mutex);
        const TimePoint now = m_clock();
        for (auto &[key, peerPtr] : m_peers) {
            Peer &peer = *peerPtr;
            if (peer.pending && now - peer.pending->lastSent >= RekeyTimeout) {
                if (now - peer.pending->firstSent >= RekeyAttemptTime) {
                    // Give up until new traffic asks again.
                    dropIndexLocked(peer.pending->localIndex);
                    wipe(peer.pending->ephemeralPrivate.data(), 32);
                    peer.pending.reset();
                    peer.queue.clear();
                } else {
                    startHandshakeLocked(peer, out, true);
                }
            }
            if (peer.keepaliveOwedSince && now - *peer.keepaliveOwedSince >= KeepaliveTimeout && peer.current
                && keypairUsable(*peer.current, now))
                sendLocked(peer, std::span<const uint8_t>{}, out);
            // Expired keys are dropped, and with them their secrets.
            for (std::shared_ptr<Keypair> *slot : {&peer.previous, &peer.next, &peer.current}) {
                if (*slot && now - (*slot)->created >= RejectAfterTime * 3) {
                    dropIndexLocked((*slot)->localIndex);
                    slot->reset();
                }
            }
            peer.stats.hasSession = peer.current && keypairUsable(*peer.current, now);
        }
    }
    flush(out);
}

void Device::removePeer(const NodePublic &key)
{
    std::lock_guard lock(m_mutex);
    auto it = m_peers.find(key);
    if (it == m_peers.end())
        return;
    Peer &p = *it->second;
    if (p.pending)
        dropIndexLocked(p.pending->localIndex);
    for (auto *kp : {p.current.get(), p.previous.get(), p.next.get()})
        if (kp)
            dropIndexLocked(kp->localIndex);
    m_peers.erase(it);
}

std::vector<PeerStatus> Device::status() const
{
    std::lock_guard lock(m_mutex);
    std::vector<PeerStatus> out;
    for (const auto &[key, peer] : m_peers) {
        PeerStatus s = peer->stats;
        s.hasSession = peer->current && keypairUsable(*peer->current);
        out.push_back(s);
    }
    return out;
}

DropCounters Device::drops() const
{
    std::lock_guard lock(m_mutex);
    return m_drops;
}

} // namespace wg
} // namespace gossway

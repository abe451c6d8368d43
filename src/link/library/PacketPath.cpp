#include "link/library/PacketPath.h"

#include "link/library/DirectPaths.h"
#include "link/library/Engine.h"
#include "link/library/EngineRelays.h"

#include <asio.hpp>

#include <algorithm>
#include <cstring>

namespace gossway {

struct PacketPath::PendingPing {
    std::chrono::steady_clock::time_point sent;
    NodePublic peer;
    std::function<void(EnginePingResult)> done;
    std::shared_ptr<asio::steady_timer> timer;
};

void setIcmpv6Checksum(std::vector<uint8_t> &p)
{
    const size_t len = p.size() - 40;
    p[42] = p[43] = 0;
    uint32_t sum = 0;
    auto add16 = [&sum](const uint8_t *b, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += uint32_t(b[i] << 8 | b[i + 1]);
        if (n % 2)
            sum += uint32_t(b[n - 1] << 8);
    };
    add16(&p[8], 32);
    sum += uint32_t(len >> 16) + uint32_t(len & 0xFFFF);
    sum += 58;
    add16(&p[40], len);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    p[42] = static_cast<uint8_t>(c >> 8);
    p[43] = static_cast<uint8_t>(c);
}

PacketPath::PacketPath(std::shared_ptr<asio::io_context> io, wg::Device::Clock clock,
                       std::shared_ptr<DirectPaths> direct, std::shared_ptr<EngineRelays> relays)
    : m_io(std::move(io)), m_clock(std::move(clock)), m_direct(std::move(direct)), m_relays(std::move(relays))
{
}

PacketPath::~PacketPath() = default;

void PacketPath::setPeerConfigHook(PeerConfigHook hook)
{
    std::lock_guard lock(m_mu);
    m_peerConfig = std::move(hook);
}

void PacketPath::setPeerByIPHook(PeerByIPHook hook)
{
    std::lock_guard lock(m_mu);
    m_peerByIP = hook ? std::make_shared<const PeerByIPHook>(std::move(hook)) : nullptr;
}

void PacketPath::setSink(Sink sink)
{
    std::lock_guard lock(m_mu);
    m_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

Result<bool> PacketPath::reconfigure(const EngineConfig &config)
{
    std::lock_guard lock(m_mu);
    if (m_closed)
        return fail("engine: closed");
    m_addresses = config.addresses;
    if (m_device.load() && m_deviceKey.bytes == config.privateKey.bytes)
        return false;
    std::weak_ptr<PacketPath> weak = weak_from_this();
    wg::Device::Hooks hooks;
    hooks.peerConfig = [weak](const NodePublic &k) -> std::optional<wg::PeerConfig> {
        auto self = weak.lock();
        if (!self)
            return std::nullopt;
        PeerConfigHook h;
        {
            std::lock_guard l(self->m_mu);
            h = self->m_peerConfig;
        }
        return h ? h(k) : std::nullopt;
    };
    hooks.transmit = [weak](const NodePublic &k, std::vector<uint8_t> b) {
        if (auto self = weak.lock())
            self->transmit(k, std::move(b));
    };
    hooks.deliver = [weak](const NodePublic &k, std::vector<uint8_t> b) {
        if (auto self = weak.lock())
            self->deliver(k, std::move(b));
    };
    m_device.store(std::make_shared<wg::Device>(config.privateKey, std::move(hooks), m_clock));
    m_deviceKey = config.privateKey;
    return true;
}

std::pair<std::shared_ptr<const PacketPath::PeerByIPHook>, std::shared_ptr<wg::Device>> PacketPath::sendingPath() const
{
    std::lock_guard lock(m_mu);
    return {m_peerByIP, m_device.load()};
}

// The path of an outer WireGuard message: the peer's direct path when
// discovery found one, else its home relay.
void PacketPath::transmit(const NodePublic &peer, std::vector<uint8_t> bytes)
{
    if (!m_direct->transmit(peer, bytes))
        m_relays->sendTo(peer, bytes);
}

void PacketPath::deliver(const NodePublic &peer, std::vector<uint8_t> packet)
{
    if (answerEcho(peer, packet))
        return;
    std::shared_ptr<const Sink> s;
    {
        std::lock_guard lock(m_mu);
        s = m_sink;
    }
    if (s && *s)
        (*s)(std::move(packet));
}

// ICMPv6 echo to one of our addresses is answered here; a reply to one of
// our pings completes it. True when the packet was an echo of ours.
bool PacketPath::answerEcho(const NodePublic &peer, const std::vector<uint8_t> &p)
{
    if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != 58)
        return false;
    const uint8_t type = p[40];
    if (type == 128) {
        bool toUs = false;
        std::shared_ptr<wg::Device> dev;
        {
            std::lock_guard lock(m_mu);
            for (const auto &a : m_addresses)
                toUs = toUs || (a.bits == 128 && !a.v4 && std::memcmp(a.addr.data(), &p[24], 16) == 0);
            dev = m_device.load();
        }
        if (!toUs)
            return false;
        std::vector<uint8_t> reply = p;
        std::memcpy(&reply[8], &p[24], 16);
        std::memcpy(&reply[24], &p[8], 16);
        reply[40] = 129;
        setIcmpv6Checksum(reply);
        if (dev)
            dev->send(peer, reply);
        return true;
    }
    if (type == 129) {
        const uint16_t id = static_cast<uint16_t>(p[44] << 8 | p[45]);
        std::unique_ptr<PendingPing> done;
        {
            std::lock_guard lock(m_mu);
            auto it = m_pings.find(id);
            if (it == m_pings.end() || !(it->second->peer == peer))
                return false;
            done = std::move(it->second);
            m_pings.erase(it);
        }
        done->timer->cancel();
        EnginePingResult result;
        result.latencySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - done->sent).count();
        std::tie(result.relayRegion, result.relayCode) = m_relays->regionOf(peer);
        done->done(std::move(result));
        return true;
    }
    return false;
}

bool PacketPath::send(std::span<const uint8_t> ipPacket)
{
    const auto ip = inspectIpPacket(ipPacket);
    if (!ip)
        return false;
    const auto [lookup, dev] = sendingPath();
    if (!lookup || !dev)
        return false;
    const auto peer = (*lookup)(ip->destination);
    if (!peer)
        return false;
    return dev->send(*peer, ipPacket.first(ip->totalLength));
}

void PacketPath::sendAll(std::span<const std::span<const uint8_t>> ipPackets)
{
    const auto [lookup, dev] = sendingPath();
    if (!lookup || !dev)
        return;
    // Runs to one destination go to the device together; the peer is looked
    // up once a run.
    static thread_local std::vector<std::span<const uint8_t>> run;
    std::span<const uint8_t> runDestination;
    std::optional<NodePublic> runPeer;
    const auto sendRun = [&] {
        if (runPeer && !run.empty())
            dev->sendAll(*runPeer, run);
        run.clear();
    };
    for (const auto &packet : ipPackets) {
        const auto ip = inspectIpPacket(packet);
        if (!ip)
            continue;
        if (runDestination.empty() || !std::ranges::equal(ip->destination, runDestination)) {
            sendRun();
            runDestination = ip->destination;
            runPeer = (*lookup)(ip->destination);
        }
        if (runPeer)
            run.push_back(packet.first(ip->totalLength));
    }
    sendRun();
}

void PacketPath::ping(std::span<const uint8_t> ip, std::function<void(EnginePingResult)> done,
                      std::chrono::milliseconds timeout)
{
    auto failNow = [&](std::string why) {
        EnginePingResult r;
        r.error = std::move(why);
        asio::post(*m_io, [done, r] { done(r); });
    };
    if (ip.size() != 16)
        return failNow("ping: not an IPv6 address");
    std::shared_ptr<const PeerByIPHook> lookup;
    std::shared_ptr<wg::Device> dev;
    std::optional<IpPrefix> self;
    {
        std::lock_guard lock(m_mu);
        lookup = m_peerByIP;
        dev = m_device.load();
        for (const auto &a : m_addresses)
            if (!a.v4 && !self)
                self = a;
    }
    if (!lookup || !dev || !self)
        return failNow("ping: engine not configured");
    const auto peer = (*lookup)(ip);
    if (!peer)
        return failNow("ping: no peer for the address");

    auto timer = std::make_shared<asio::steady_timer>(*m_io);
    uint16_t id = 0;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        do
            id = m_nextPingId++;
        while (id == 0 || m_pings.contains(id));
        m_pings[id] = std::make_unique<PendingPing>(
            PendingPing{std::chrono::steady_clock::now(), *peer, std::move(done), timer});
    }
    timer->expires_after(timeout);
    timer->async_wait([weak = weak_from_this(), id](const asio::error_code &ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        std::function<void(EnginePingResult)> cb;
        {
            std::lock_guard lock(self->m_mu);
            auto it = self->m_pings.find(id);
            if (it == self->m_pings.end())
                return;
            cb = std::move(it->second->done);
            self->m_pings.erase(it);
        }
        EnginePingResult r;
        r.error = "ping timed out";
        cb(r);
    });

    // Echo request: IPv6 header, ICMPv6 type 128, identifier, sequence 1.
    std::vector<uint8_t> p(48, 0);
    p[0] = 0x60;
    p[5] = 8;
    p[6] = 58;
    p[7] = 64;
    std::memcpy(&p[8], self->addr.data(), 16);
    std::memcpy(&p[24], ip.data(), 16);
    p[40] = 128;
    p[44] = static_cast<uint8_t>(id >> 8);
    p[45] = static_cast<uint8_t>(id);
    p[47] = 1;
    setIcmpv6Checksum(p);
    dev->send(*peer, p);
}

void PacketPath::removePeer(const NodePublic &key)
{
    if (std::shared_ptr<wg::Device> dev = m_device.load())
        dev->removePeer(key);
}

void PacketPath::tick()
{
    if (std::shared_ptr<wg::Device> dev = m_device.load())
        dev->tick();
}

void PacketPath::close()
{
    std::map<uint16_t, std::unique_ptr<PendingPing>> pings;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_closed = true;
        pings.swap(m_pings);
        m_device.store(nullptr);
    }
}

} // namespace gossway

#include "link/library/Engine.h"

#include "link/library/NetCheck.h"
#include "link/library/RelayClient.h"

#include <asio.hpp>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace gossway {

struct Engine::Impl : std::enable_shared_from_this<Impl> {
    EngineSettings settings;
    DiscoPublic discoPub;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::steady_timer tickTimer{io};
    std::thread thread;

    mutable std::mutex mutex; // guards everything below
    bool closed = false;
    NodePrivate transportKey;
    std::optional<DERPMap> relayMap;
    int64_t homeRegion = 0;
    NetworkMap netmap;
    PeerConfigHook peerConfig;
    PeerByIPHook peerByIP;
    PeerForIPHook peerForIP;
    StatusCallback statusCallback;
    std::function<void(std::vector<uint8_t>)> sink;
    std::shared_ptr<wg::Device> device;
    NodePrivate deviceKey;
    std::map<int64_t, std::shared_ptr<RelayClient>> relays;
    std::vector<IpPrefix> addresses; // this end's, from the configuration

    // Pings in flight by echo identifier (io thread and callers; under mutex).
    struct PendingPing {
        std::chrono::steady_clock::time_point sent;
        NodePublic peer;
        std::function<void(EnginePingResult)> done;
        std::shared_ptr<asio::steady_timer> timer;
    };
    std::map<uint16_t, PendingPing> pings;
    uint16_t nextPingId = 1;

    void log(const std::string &line) const
    {
        if (settings.logf)
            settings.logf(line);
    }

    // The relay client of a region, dialled on first use. Under mutex.
    std::shared_ptr<RelayClient> relayLocked(int64_t region)
    {
        if (closed || !relayMap || transportKey.isZero())
            return nullptr;
        if (auto it = relays.find(region); it != relays.end())
            return it->second;
        auto r = relayMap->Regions.find(region);
        if (r == relayMap->Regions.end())
            return nullptr;
        const DERPNode *node = nullptr;
        for (const auto &n : r->second.Nodes)
            if (!n.STUNOnly) {
                node = &n;
                break;
            }
        if (!node)
            return nullptr;
        RelayClientOptions o;
        o.key = transportKey;
        o.node = *node;
        o.userAgent = settings.relayAppName;
        o.minBackoff = settings.relayMinBackoff;
        o.maxBackoff = settings.relayMaxBackoff;
        o.logf = settings.logf;
        std::weak_ptr<Impl> weak = weak_from_this();
        o.onPacket = [weak, region](const NodePublic &from, std::span<const uint8_t> p) {
            if (auto self = weak.lock())
                self->relayReceived(region, from, p);
        };
        o.onConnection = [weak](bool) {
            if (auto self = weak.lock())
                self->reportStatus();
        };
        auto client = std::make_shared<RelayClient>(io, std::move(o));
        client->start();
        relays[region] = client;
        return client;
    }

    void relayReceived(int64_t region, const NodePublic &from, std::span<const uint8_t> packet)
    {
        if (settings.onRelayRecv && settings.onRelayRecv(region, from, packet))
            return;
        std::shared_ptr<wg::Device> dev;
        {
            std::lock_guard lock(mutex);
            dev = device;
        }
        if (dev && wg::messageType(packet))
            dev->receive(packet);
        // Discovery messages are handled once direct paths exist; until then
        // they are dropped here.
    }

    // The path of an outer WireGuard message: the peer's home relay (direct
    // paths will be chosen here).
    void transmit(const NodePublic &peer, std::vector<uint8_t> bytes)
    {
        std::shared_ptr<RelayClient> client;
        {
            std::lock_guard lock(mutex);
            int64_t region = homeRegion;
            for (const auto &p : netmap.peers)
                if (p.key == peer && p.homeRegion != 0)
                    region = p.homeRegion;
            client = relayLocked(region);
        }
        if (client)
            (void)client->send(peer, bytes);
    }

    void deliver(const NodePublic &peer, std::vector<uint8_t> packet)
    {
        if (answerEcho(peer, packet))
            return;
        std::function<void(std::vector<uint8_t>)> s;
        {
            std::lock_guard lock(mutex);
            s = sink;
        }
        if (s)
            s(std::move(packet));
    }

    // ICMPv6 echo to one of our addresses is answered here; a reply to one
    // of our pings completes it. True when the packet was an echo of ours.
    bool answerEcho(const NodePublic &peer, const std::vector<uint8_t> &p)
    {
        if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != 58)
            return false;
        const uint8_t type = p[40];
        if (type == 128) {
            std::vector<IpPrefix> mine;
            {
                std::lock_guard lock(mutex);
                mine = addresses;
            }
            bool toUs = false;
            for (const auto &a : mine)
                toUs = toUs || (a.bits == 128 && !a.v4 && std::memcmp(a.addr.data(), &p[24], 16) == 0);
            if (!toUs)
                return false;
            std::vector<uint8_t> reply = p;
            std::memcpy(&reply[8], &p[24], 16);
            std::memcpy(&reply[24], &p[8], 16);
            reply[40] = 129;
            setIcmpv6Checksum(reply);
            std::shared_ptr<wg::Device> dev;
            {
                std::lock_guard lock(mutex);
                dev = device;
            }
            if (dev)
                dev->send(peer, reply);
            return true;
        }
        if (type == 129) {
            const uint16_t id = static_cast<uint16_t>(p[44] << 8 | p[45]);
            std::optional<PendingPing> done;
            int64_t region = 0;
            std::string code;
            {
                std::lock_guard lock(mutex);
                auto it = pings.find(id);
                if (it == pings.end() || !(it->second.peer == peer))
                    return false;
                done = std::move(it->second);
                pings.erase(it);
                region = homeRegion;
                for (const auto &n : netmap.peers)
                    if (n.key == peer && n.homeRegion != 0)
                        region = n.homeRegion;
                if (relayMap)
                    if (auto r = relayMap->Regions.find(region); r != relayMap->Regions.end())
                        code = r->second.RegionCode;
            }
            done->timer->cancel();
            EnginePingResult result;
            result.latencySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - done->sent).count();
            result.relayRegion = region;
            result.relayCode = code;
            done->done(std::move(result));
            return true;
        }
        return false;
    }

    static void setIcmpv6Checksum(std::vector<uint8_t> &p)
    {
        // Over the pseudo-header (addresses, length, next header) and the message.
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

    EngineStatus statusNow() const
    {
        EngineStatus st;
        std::shared_ptr<wg::Device> dev;
        std::shared_ptr<RelayClient> home;
        std::vector<std::pair<NodePublic, int64_t>> regions;
        {
            std::lock_guard lock(mutex);
            dev = device;
            st.homeRegion = homeRegion;
            if (auto it = relays.find(homeRegion); it != relays.end())
                home = it->second;
            for (const auto &p : netmap.peers)
                regions.emplace_back(p.key, p.homeRegion != 0 ? p.homeRegion : homeRegion);
        }
        st.relayConnected = home && home->connected();
        if (dev) {
            for (const auto &p : dev->status()) {
                EnginePeerStatus e;
                e.key = p.key;
                e.hasSession = p.hasSession;
                e.handshakes = p.handshakes;
                e.txBytes = p.txBytes;
                e.rxBytes = p.rxBytes;
                e.relayRegion = st.homeRegion;
                for (const auto &[key, region] : regions)
                    if (key == p.key)
                        e.relayRegion = region;
                st.peers.push_back(std::move(e));
            }
        }
        return st;
    }

    void reportStatus()
    {
        StatusCallback cb;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            cb = statusCallback;
        }
        if (!cb)
            return;
        const EngineStatus st = statusNow();
        cb(&st, nullptr);
    }

    void scheduleTick()
    {
        tickTimer.expires_after(settings.tickInterval);
        tickTimer.async_wait([weak = weak_from_this()](const asio::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self)
                return;
            self->tick();
            self->scheduleTick();
        });
    }

    void tick()
    {
        std::shared_ptr<wg::Device> dev;
        {
            std::lock_guard lock(mutex);
            dev = device;
        }
        if (dev)
            dev->tick();
    }
};

Engine::Engine(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<Engine>> Engine::create(EngineSettings settings)
{
    installNetworkCheck();
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    impl->discoPub = DiscoPublic{publicOf(NodePrivate{impl->settings.discoPrivate}).bytes};
    if (!impl->settings.clock)
        impl->settings.clock = [] { return std::chrono::steady_clock::now(); };
    impl->scheduleTick();
    Impl *raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() { close(); }

DiscoPublic Engine::discoPublic() const { return m_impl->discoPub; }

void Engine::setPrivateKey(const NodePrivate &key)
{
    std::map<int64_t, std::shared_ptr<RelayClient>> old;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->transportKey.bytes == key.bytes)
            return;
        m_impl->transportKey = key;
        old.swap(m_impl->relays);
        (void)m_impl->relayLocked(m_impl->homeRegion);
    }
    for (auto &[region, client] : old)
        client->close();
}

void Engine::setRelayMap(DERPMap map)
{
    std::map<int64_t, std::shared_ptr<RelayClient>> old;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->homeRegion = map.Regions.empty() ? 0 : map.Regions.begin()->first;
        // Relays that left the map, or whose nodes changed, are dialled anew.
        for (auto it = m_impl->relays.begin(); it != m_impl->relays.end();) {
            const auto was = m_impl->relayMap ? m_impl->relayMap->Regions.find(it->first) : decltype(map.Regions.end()){};
            const auto now = map.Regions.find(it->first);
            const bool same = m_impl->relayMap && was != m_impl->relayMap->Regions.end() && now != map.Regions.end()
                              && was->second.Nodes == now->second.Nodes;
            if (same) {
                ++it;
            } else {
                old.emplace(it->first, std::move(it->second));
                it = m_impl->relays.erase(it);
            }
        }
        m_impl->relayMap = std::move(map);
        (void)m_impl->relayLocked(m_impl->homeRegion);
    }
    for (auto &[region, client] : old)
        client->close();
}

void Engine::setNetworkMap(NetworkMap map)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->netmap = std::move(map);
}

void Engine::setPeerConfigHook(PeerConfigHook hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->peerConfig = std::move(hook);
}

void Engine::setPeerByIPHook(PeerByIPHook hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->peerByIP = std::move(hook);
}

void Engine::setPeerForIPHook(PeerForIPHook hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->peerForIP = std::move(hook);
}

void Engine::setStatusCallback(StatusCallback callback)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->statusCallback = std::move(callback);
}

Result<void> Engine::reconfigure(const EngineConfig &config)
{
    if (config.privateKey.isZero())
        return fail("engine: no private key");
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return fail("engine: closed");
        m_impl->addresses = config.addresses;
        if (m_impl->device && m_impl->deviceKey.bytes == config.privateKey.bytes)
            return {};
        std::weak_ptr<Impl> weak = m_impl;
        wg::Device::Hooks hooks;
        hooks.peerConfig = [weak](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            auto self = weak.lock();
            if (!self)
                return std::nullopt;
            PeerConfigHook h;
            {
                std::lock_guard l(self->mutex);
                h = self->peerConfig;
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
        m_impl->device = std::make_shared<wg::Device>(config.privateKey, std::move(hooks), m_impl->settings.clock);
        m_impl->deviceKey = config.privateKey;
        m_impl->addresses = config.addresses;
    }
    m_impl->reportStatus();
    return {};
}

Result<bool> Engine::sendRelay(int64_t region, const NodePublic &to, std::span<const uint8_t> packet)
{
    std::shared_ptr<RelayClient> client;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return fail("engine closed");
        if (!m_impl->relayMap || !m_impl->relayMap->Regions.contains(region))
            return fail("relay region " + std::to_string(region) + " is not in the relay map");
        client = m_impl->relayLocked(region);
    }
    if (!client)
        return fail("relay region " + std::to_string(region) + " has no relay server");
    return client->send(to, packet);
}

void Engine::setPacketSink(std::function<void(std::vector<uint8_t>)> sink)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->sink = std::move(sink);
}

bool Engine::sendPacket(std::span<const uint8_t> ipPacket)
{
    const auto ip = inspectIpPacket(ipPacket);
    if (!ip)
        return false;
    PeerByIPHook lookup;
    std::shared_ptr<wg::Device> dev;
    {
        std::lock_guard lock(m_impl->mutex);
        lookup = m_impl->peerByIP;
        dev = m_impl->device;
    }
    if (!lookup || !dev)
        return false;
    const auto peer = lookup(ip->destination);
    if (!peer)
        return false;
    return dev->send(*peer, ipPacket.first(ip->totalLength));
}

void Engine::ping(std::span<const uint8_t> ip, std::function<void(EnginePingResult)> done,
                  std::chrono::milliseconds timeout)
{
    auto failNow = [&](std::string why) {
        EnginePingResult r;
        r.error = std::move(why);
        asio::post(m_impl->io, [done, r] { done(r); });
    };
    if (ip.size() != 16)
        return failNow("ping: not an IPv6 address");
    PeerByIPHook lookup;
    std::shared_ptr<wg::Device> dev;
    std::optional<IpPrefix> self;
    {
        std::lock_guard lock(m_impl->mutex);
        lookup = m_impl->peerByIP;
        dev = m_impl->device;
        for (const auto &a : m_impl->addresses)
            if (!a.v4 && !self)
                self = a;
    }
    if (!lookup || !dev || !self)
        return failNow("ping: engine not configured");
    const auto peer = lookup(ip);
    if (!peer)
        return failNow("ping: no peer for the address");

    auto timer = std::make_shared<asio::steady_timer>(m_impl->io);
    uint16_t id = 0;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        do
            id = m_impl->nextPingId++;
        while (id == 0 || m_impl->pings.contains(id));
        m_impl->pings[id] = Impl::PendingPing{std::chrono::steady_clock::now(), *peer, std::move(done), timer};
    }
    timer->expires_after(timeout);
    timer->async_wait([weak = std::weak_ptr<Impl>(m_impl), id](const asio::error_code &ec) {
        auto impl = weak.lock();
        if (ec || !impl)
            return;
        std::function<void(EnginePingResult)> cb;
        {
            std::lock_guard lock(impl->mutex);
            auto it = impl->pings.find(id);
            if (it == impl->pings.end())
                return;
            cb = std::move(it->second.done);
            impl->pings.erase(it);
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
    Impl::setIcmpv6Checksum(p);
    dev->send(*peer, p);
}

EngineStatus Engine::status() const { return m_impl->statusNow(); }

wg::DropCounters Engine::drops() const
{
    std::shared_ptr<wg::Device> dev;
    {
        std::lock_guard lock(m_impl->mutex);
        dev = m_impl->device;
    }
    return dev ? dev->drops() : wg::DropCounters{};
}

void Engine::tickNow() { m_impl->tick(); }

void Engine::close()
{
    std::map<int64_t, std::shared_ptr<RelayClient>> relays;
    // Pings still in flight end unanswered: no callback runs after close.
    std::map<uint16_t, Impl::PendingPing> pings;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        m_impl->closed = true;
        relays.swap(m_impl->relays);
        pings.swap(m_impl->pings);
        m_impl->device.reset();
    }
    for (auto &[region, client] : relays)
        client->close();
    asio::post(m_impl->io, [impl = m_impl.get()] { impl->tickTimer.cancel(); });
    m_impl->work.reset();
    m_impl->io.stop();
    if (m_impl->thread.joinable() && m_impl->thread.get_id() != std::this_thread::get_id())
        m_impl->thread.join();
    else if (m_impl->thread.joinable())
        m_impl->thread.detach();
}

} // namespace gossway

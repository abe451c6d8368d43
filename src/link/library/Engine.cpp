#include "link/library/Engine.h"

#include "link/library/NetCheck.h"
#include "link/library/RelayClient.h"

#include <asio.hpp>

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

    void deliver(const NodePublic &, std::vector<uint8_t> packet)
    {
        std::function<void(std::vector<uint8_t>)> s;
        {
            std::lock_guard lock(mutex);
            s = sink;
        }
        if (s)
            s(std::move(packet));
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
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        m_impl->closed = true;
        relays.swap(m_impl->relays);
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

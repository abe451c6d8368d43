#include "link/library/Engine.h"

#include "link/library/DirectPaths.h"
#include "link/library/EngineRelays.h"
#include "link/library/EngineSocket.h"
#include "link/library/OwnedThreads.h"
#include "link/library/PacketPath.h"

#include <asio.hpp>

#include <arpa/inet.h>
#include <pthread.h>

#include <mutex>
#include <thread>

namespace gossway {

struct Engine::Impl : std::enable_shared_from_this<Impl> {
    EngineSettings settings;
    DiscoPublic discoPub;
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
    asio::steady_timer tickTimer{*io};
    asio::steady_timer endpointTimer{*io};
    std::thread thread;

    // Made in create and never replaced.
    std::shared_ptr<EngineSocket> socket;
    std::shared_ptr<EngineRelays> relays;
    std::shared_ptr<DirectPaths> direct;
    std::shared_ptr<PacketPath> packets;

    mutable std::mutex mutex; // guards the four below
    bool closed = false;
    std::vector<EngineNode> peers; // the network map's, in its order
    PeerForIPHook peerForIP;
    StatusCallback statusCallback;

    bool isClosed() const
    {
        std::lock_guard lock(mutex);
        return closed;
    }

    // Every datagram of one read of the UDP socket.
    void udpReceived(std::span<const EngineSocket::Datagram> datagrams)
    {
        std::shared_ptr<wg::Device> dev = packets->device();
        for (const auto &d : datagrams) {
            if (disco::looksLikeDisco(d.bytes))
                direct->handleDisco(d.bytes, endpointOf(*d.from), std::nullopt);
            else if (d.bytes.size() >= 20 && d.bytes[0] == 0x01 && d.bytes[1] == 0x01)
                direct->handleStun(d.bytes);
            else if (dev && wg::messageType(d.bytes))
                dev->receive(d.bytes);
        }
    }

    void relayReceived(int64_t region, const NodePublic &from, std::span<const uint8_t> packet)
    {
        if (settings.onRelayRecv && settings.onRelayRecv(region, from, packet))
            return;
        if (disco::looksLikeDisco(packet)) {
            direct->handleDisco(packet, std::nullopt, from);
            return;
        }
        std::shared_ptr<wg::Device> dev = packets->device();
        if (dev && wg::messageType(packet))
            dev->receive(packet);
    }

    EngineStatus statusNow() const
    {
        EngineStatus st;
        std::shared_ptr<wg::Device> dev = packets->device();
        st.homeRegion = relays->homeRegion();
        st.relayConnected = relays->homeConnected();
        st.localEndpoints = direct->localEndpoints();
        const auto paths = direct->paths();
        std::vector<std::pair<NodePublic, int64_t>> regions;
        {
            std::lock_guard lock(mutex);
            for (const auto &p : peers)
                regions.emplace_back(p.key, p.homeRegion != 0 ? p.homeRegion : st.homeRegion);
        }
        // Every peer of the network map, in map order, then any other the
        // data plane knows; counters where the data plane has them.
        std::map<KeyBytes, wg::PeerStatus> counters;
        if (dev)
            for (const auto &p : dev->status())
                counters[p.key.bytes] = p;
        auto entry = [&](const NodePublic &key, int64_t region) {
            EnginePeerStatus e;
            e.key = key;
            e.relayRegion = region;
            if (auto c = counters.find(key.bytes); c != counters.end()) {
                e.hasSession = c->second.hasSession;
                e.handshakes = c->second.handshakes;
                e.txBytes = c->second.txBytes;
                e.rxBytes = c->second.rxBytes;
                counters.erase(c);
            }
            if (auto d = paths.find(key.bytes); d != paths.end()) {
                e.endpoint = d->second.first;
                e.latencySeconds = d->second.second;
            }
            st.peers.push_back(std::move(e));
        };
        for (const auto &[key, region] : regions)
            entry(key, region);
        while (!counters.empty())
            entry(counters.begin()->second.key, st.homeRegion);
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

    // This end's endpoints, now and every endpointRefresh; on the engine's thread.
    void refreshEndpoints()
    {
        if (isClosed())
            return;
        direct->refreshEndpoints();
        endpointTimer.expires_after(settings.endpointRefresh);
        endpointTimer.async_wait([weak = weak_from_this()](const asio::error_code &ec) {
            if (auto self = weak.lock(); self && !ec)
                self->refreshEndpoints();
        });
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
        packets->tick();
        direct->tick();
    }
};

Engine::Engine(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<Engine>> Engine::create(EngineSettings settings)
{
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    impl->discoPub = DiscoPublic{publicOf(NodePrivate{impl->settings.discoPrivate}).bytes};
    if (!impl->settings.clock)
        impl->settings.clock = [] { return std::chrono::steady_clock::now(); };
    const EngineSettings &s = impl->settings;

    auto socket = EngineSocket::open(impl->io, s.udpPort, s.logf);
    if (!socket)
        return Unexpected(socket.error());
    impl->socket = std::move(*socket);

    std::weak_ptr<Impl> weak = impl;
    EngineRelaysOptions ro;
    ro.appName = s.relayAppName;
    ro.minBackoff = s.relayMinBackoff;
    ro.maxBackoff = s.relayMaxBackoff;
    ro.logf = s.logf;
    ro.onPacket = [weak](int64_t region, const NodePublic &from, std::span<const uint8_t> p) {
        if (auto self = weak.lock())
            self->relayReceived(region, from, p);
    };
    ro.onConnection = [weak] {
        if (auto self = weak.lock())
            self->reportStatus();
    };
    impl->relays = std::make_shared<EngineRelays>(impl->io, std::move(ro));
    impl->direct = std::make_shared<DirectPaths>(impl->io, s, impl->discoPub, impl->socket, impl->relays, [weak] {
        if (auto self = weak.lock())
            self->reportStatus();
    });
    impl->packets = std::make_shared<PacketPath>(impl->io, s.clock, impl->direct, impl->relays);

    impl->socket->startReading([weak](std::span<const EngineSocket::Datagram> datagrams) {
        if (auto self = weak.lock())
            self->udpReceived(datagrams);
    });
    asio::post(*impl->io, [weak] {
        if (auto self = weak.lock())
            self->refreshEndpoints();
    });
    impl->scheduleTick();
    // The thread keeps the context it runs alive; the engine's parts hold
    // it too, so it outlives every timer and socket made on it.
    impl->thread = std::thread([io = impl->io] {
        // Named, so that a profile or top tells the link's threads apart.
        pthread_setname_np(pthread_self(), "gw-engine");
        io->run();
    });
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() { close(); }

DiscoPublic Engine::discoPublic() const { return m_impl->discoPub; }

void Engine::setPrivateKey(const NodePrivate &key) { m_impl->relays->setPrivateKey(key); }

void Engine::setRelayMap(DERPMap map)
{
    m_impl->relays->setRelayMap(std::move(map));
    // STUN at the new home region.
    asio::post(*m_impl->io, [weak = std::weak_ptr<Impl>(m_impl)] {
        if (auto self = weak.lock())
            self->refreshEndpoints();
    });
}

void Engine::setNetworkMap(NetworkMap map)
{
    m_impl->direct->setPeers(map.peers);
    m_impl->relays->setPeers(map.peers);
    std::lock_guard lock(m_impl->mutex);
    m_impl->peers = std::move(map.peers);
}

void Engine::removePeer(const NodePublic &key) { m_impl->packets->removePeer(key); }

void Engine::setPeerConfigHook(PeerConfigHook hook) { m_impl->packets->setPeerConfigHook(std::move(hook)); }

void Engine::setPeerByIPHook(PeerByIPHook hook) { m_impl->packets->setPeerByIPHook(std::move(hook)); }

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
    if (m_impl->isClosed())
        return fail("engine: closed");
    auto made = m_impl->packets->reconfigure(config);
    if (!made)
        return Unexpected(made.error());
    if (!*made)
        return {};
    m_impl->direct->setNodeKey(publicOf(config.privateKey));
    m_impl->reportStatus();
    return {};
}

Result<bool> Engine::sendRelay(int64_t region, const NodePublic &to, std::span<const uint8_t> packet)
{
    if (m_impl->isClosed())
        return fail("engine closed");
    return m_impl->relays->send(region, to, packet);
}

void Engine::setPacketSink(std::function<void(std::vector<uint8_t>)> sink)
{
    m_impl->packets->setSink(std::move(sink));
}

bool Engine::sendPacket(std::span<const uint8_t> ipPacket) { return m_impl->packets->send(ipPacket); }

void Engine::sendPackets(std::span<const std::span<const uint8_t>> ipPackets) { m_impl->packets->sendAll(ipPackets); }

void Engine::ping(std::span<const uint8_t> ip, std::function<void(EnginePingResult)> done,
                  std::chrono::milliseconds timeout)
{
    m_impl->packets->ping(ip, std::move(done), timeout);
}

void Engine::discoPing(const NodePublic &peer, std::function<void(EnginePingResult)> done,
                       std::chrono::milliseconds timeout)
{
    m_impl->direct->ping(peer, std::move(done), timeout);
}

std::vector<uint8_t> Engine::callMeMaybePacket(const DiscoPublic &peer, const std::vector<EngineEndpoint> &endpoints) const
{
    disco::CallMeMaybe m;
    for (const auto &e : endpoints) {
        uint8_t b[16];
        disco::Endpoint d;
        d.port = e.port;
        if (inet_pton(AF_INET, e.address.c_str(), b) == 1)
            d.ip.assign(b, b + 4);
        else if (inet_pton(AF_INET6, e.address.c_str(), b) == 1)
            d.ip.assign(b, b + 16);
        else
            continue;
        m.endpoints.push_back(std::move(d));
    }
    disco::SharedKey key;
    if (!disco::sharedKey(m_impl->settings.discoPrivate, peer, key))
        return {};
    return disco::seal(m_impl->discoPub, key, m);
}

EngineStatus Engine::status() const { return m_impl->statusNow(); }

std::string Engine::relayCertificateRefusal() const { return m_impl->relays->homeCertificateRefusal(); }

wg::DropCounters Engine::drops() const
{
    std::shared_ptr<wg::Device> dev = m_impl->packets->device();
    return dev ? dev->drops() : wg::DropCounters{};
}

void Engine::tickNow() { m_impl->tick(); }

void Engine::close()
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        m_impl->closed = true;
    }
    // No relay callback, ping answer or status report after this.
    m_impl->relays->close();
    m_impl->packets->close();
    m_impl->direct->close();
    m_impl->work.reset();
    m_impl->io->stop();
    // Called on the engine's thread (a callback that ends the engine), the
    // thread returns once the callback does, and is joined elsewhere.
    if (m_impl->thread.get_id() == std::this_thread::get_id())
        OwnedThreads::joinLater(std::move(m_impl->thread));
    else if (m_impl->thread.joinable())
        m_impl->thread.join();
    // The loop runs no more handlers (or only the one calling): its timers
    // and socket wait no longer.
    m_impl->tickTimer.cancel();
    m_impl->endpointTimer.cancel();
    m_impl->socket->cancel();
}

} // namespace gossway

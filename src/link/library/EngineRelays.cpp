#include "link/library/EngineRelays.h"

#include "link/library/Engine.h"
#include "link/library/RelayClient.h"

namespace gossway {

EngineRelays::EngineRelays(std::shared_ptr<asio::io_context> io, EngineRelaysOptions options)
    : m_io(std::move(io)), m_options(std::move(options))
{
}

EngineRelays::~EngineRelays() { close(); }

std::shared_ptr<RelayClient> EngineRelays::clientLocked(int64_t region)
{
    if (m_closed || !m_map || m_key.isZero())
        return nullptr;
    if (auto it = m_clients.find(region); it != m_clients.end())
        return it->second;
    auto r = m_map->Regions.find(region);
    if (r == m_map->Regions.end())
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
    o.key = m_key;
    o.node = *node;
    o.userAgent = m_options.appName;
    o.minBackoff = m_options.minBackoff;
    o.maxBackoff = m_options.maxBackoff;
    o.logf = m_options.logf;
    // A closed client calls nothing more, and every client is closed
    // before this part goes.
    o.onPacket = [this, region](const NodePublic &from, std::span<const uint8_t> p) {
        if (m_options.onPacket)
            m_options.onPacket(region, from, p);
    };
    o.onConnection = [this](bool) {
        if (m_options.onConnection)
            m_options.onConnection();
    };
    auto client = std::make_shared<RelayClient>(*m_io, std::move(o));
    client->start();
    m_clients[region] = client;
    return client;
}

void EngineRelays::setPrivateKey(const NodePrivate &key)
{
    std::map<int64_t, std::shared_ptr<RelayClient>> old;
    {
        std::lock_guard lock(m_mu);
        if (m_key.bytes == key.bytes)
            return;
        m_key = key;
        old.swap(m_clients);
        (void)clientLocked(m_home);
    }
    for (auto &[region, client] : old)
        client->close();
}

void EngineRelays::setRelayMap(DERPMap map)
{
    std::map<int64_t, std::shared_ptr<RelayClient>> old;
    {
        std::lock_guard lock(m_mu);
        m_home = map.Regions.empty() ? 0 : map.Regions.begin()->first;
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            const auto was = m_map ? m_map->Regions.find(it->first) : decltype(map.Regions.end()){};
            const auto now = map.Regions.find(it->first);
            const bool same = m_map && was != m_map->Regions.end() && now != map.Regions.end()
                              && was->second.Nodes == now->second.Nodes;
            if (same) {
                ++it;
            } else {
                old.emplace(it->first, std::move(it->second));
                it = m_clients.erase(it);
            }
        }
        m_map = std::move(map);
        (void)clientLocked(m_home);
    }
    for (auto &[region, client] : old)
        client->close();
}

void EngineRelays::setPeers(const std::vector<EngineNode> &peers)
{
    std::lock_guard lock(m_mu);
    m_peerRegions.clear();
    for (const auto &n : peers)
        if (n.homeRegion != 0)
            m_peerRegions[n.key.bytes] = n.homeRegion;
}

int64_t EngineRelays::regionOfLocked(const NodePublic &peer) const
{
    const auto it = m_peerRegions.find(peer.bytes);
    return it != m_peerRegions.end() ? it->second : m_home;
}

void EngineRelays::sendTo(const NodePublic &peer, std::span<const uint8_t> bytes)
{
    std::shared_ptr<RelayClient> client;
    {
        std::lock_guard lock(m_mu);
        client = clientLocked(regionOfLocked(peer));
    }
    if (client)
        (void)client->send(peer, bytes);
}

Result<bool> EngineRelays::send(int64_t region, const NodePublic &to, std::span<const uint8_t> packet)
{
    std::shared_ptr<RelayClient> client;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return fail("engine closed");
        if (!m_map || !m_map->Regions.contains(region))
            return fail("relay region " + std::to_string(region) + " is not in the relay map");
        client = clientLocked(region);
    }
    if (!client)
        return fail("relay region " + std::to_string(region) + " has no relay server");
    return client->send(to, packet);
}

int64_t EngineRelays::homeRegion() const
{
    std::lock_guard lock(m_mu);
    return m_home;
}

bool EngineRelays::homeConnected() const
{
    std::shared_ptr<RelayClient> home;
    {
        std::lock_guard lock(m_mu);
        if (auto it = m_clients.find(m_home); it != m_clients.end())
            home = it->second;
    }
    return home && home->connected();
}

std::string EngineRelays::homeCertificateRefusal() const
{
    std::shared_ptr<RelayClient> home;
    {
        std::lock_guard lock(m_mu);
        if (auto it = m_clients.find(m_home); it != m_clients.end())
            home = it->second;
    }
    return home ? home->certificateRefusal() : std::string();
}

std::pair<int64_t, std::string> EngineRelays::regionOf(const NodePublic &peer) const
{
    std::lock_guard lock(m_mu);
    const int64_t region = regionOfLocked(peer);
    std::string code;
    if (m_map)
        if (auto r = m_map->Regions.find(region); r != m_map->Regions.end())
            code = r->second.RegionCode;
    return {region, code};
}

std::vector<DERPNode> EngineRelays::homeNodes() const
{
    std::lock_guard lock(m_mu);
    if (m_map)
        if (auto r = m_map->Regions.find(m_home); r != m_map->Regions.end())
            return r->second.Nodes;
    return {};
}

void EngineRelays::close()
{
    std::map<int64_t, std::shared_ptr<RelayClient>> clients;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_closed = true;
        clients.swap(m_clients);
    }
    for (auto &[region, client] : clients)
        client->close();
}

} // namespace gossway

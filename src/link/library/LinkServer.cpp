#include "link/library/LinkServer.h"

#include "link/library/Admission.h"
#include "link/library/DERPMapFetch.h"

namespace gossway {

Server::~Server() { Close(); }

Result<void> Server::Start()
{
    std::lock_guard lock(m_startMu);
    return startLocked();
}

Result<void> Server::startLocked()
{
    if (m_lb)
        return fail("gossway: Server.Start called twice");
    const Context ctx = Context::background();
    NodePrivate key = Key.isZero() ? newNodePrivate() : Key;
    gossway::PresharedKey psk;
    if (!DisablePresharedKey)
        psk = PresharedKey.isZero() ? newPresharedKey() : PresharedKey;

    DERPRegion region;
    if (Region) {
        region = *Region;
    } else {
        ConnInfo ci;
        ci.RegionID = RegionID == 0 ? -1 : RegionID;
        std::vector<FetchOption> options{ExpandForServer{}};
        if (!DERPMapURL.empty())
            options.emplace_back(gossway::DERPMapURL{DERPMapURL});
        if (MapCache)
            options.emplace_back(MapCache);
        if (auto r = Expand(ci, ctx, options); !r)
            return r;
        if (ci.Region.empty())
            return fail("no relay region for the server");
        region = ci.Region.front();
    }
    if (region.RegionID == 0)
        return fail("missing RegionID in " + toJson(region).dump());

    auto lb = LocoBackend::create(key, psk);
    lb->logf = Logf;
    lb->dm.Regions[region.RegionID] = region;
    for (const auto &k : AllowedClients)
        lb->addAllowedClient(k);
    lb->setAdmitAny(AdmitAnyClient);
    lb->isServer = true;
    lb->onDERPRecv = [this](int64_t r, const NodePublic &from, std::span<const uint8_t> p) {
        return onRelayPacket(r, from, p);
    };
    if (auto r = lb->createEngine(); !r) {
        lb->close();
        return wrap("createEngine: ", r.error());
    }
    if (auto r = lb->createNetstack(); !r) {
        lb->close();
        return wrap("newNetstack: ", r.error());
    }
    const Address6 own = lb->addr();
    auto onTcp = OnTCP;
    lb->netstack()->setTcpDecision([onTcp, own](const Flow &f) -> Netstack::StreamHandler {
        if (f.local != own || !onTcp)
            return nullptr;
        return onTcp(f.localPort);
    });
    lb->netstack()->setUdpDecision([](const Flow &) -> Netstack::PacketHandler { return nullptr; });
    m_lb = lb;
    lb->netstack()->setFilter(buildFilter());
    if (auto r = lb->start(); !r) {
        m_lb.reset();
        lb->close();
        return r;
    }
    return {};
}

std::shared_ptr<const PacketFilter> Server::buildFilter() const
{
    const IpPrefix own = m_lb->addrPrefix();
    const IpPrefix any{{}, 0, false};
    FilterRule tcp;
    tcp.proto = ProtoTCP;
    tcp.sources = {any};
    if (!ServedTCPPorts)
        tcp.destinations.push_back({own, PortRange::all()});
    else
        for (const auto &range : *ServedTCPPorts)
            tcp.destinations.push_back({own, range});
    return std::make_shared<PacketFilter>(std::vector<FilterRule>{tcp}, std::vector<IpPrefix>{own},
                                          std::vector<IpPrefix>{*IpPrefix::parse("fd7a:115c:a1e0::/48")}, Logf);
}

bool Server::onRelayPacket(int64_t region, const NodePublic &from, std::span<const uint8_t> packet)
{
    if (!isMeow(packet))
        return false;
    if (isMeowAck(packet) || isMeowRefusal(packet))
        return true; // servers ignore acknowledgements and refusals
    const auto ping = ParseMeowPing(packet);
    if (!ping)
        return false;
    auto lb = m_lb;
    if (!lb)
        return true;
    std::weak_ptr<LocoBackend> weak = lb;
    const DiscoPublic disco = ping->disco;
    auto refused = OnRefused;
    // The relay vouches for `from`; the key inside the ping is not trusted.
    lb->runTask([weak, from, disco, region, refused] {
        auto self = weak.lock();
        if (!self)
            return;
        const bool admitted = self->onMeow(from, disco);
        // The relay already tells anyone whether this key is connected, so a
        // refusal gives a stranger nothing new; it spares a device the user
        // forgot to allow a silent time-out.
        if (!admitted && refused)
            refused(from);
        if (Engine *e = self->engine())
            (void)e->sendRelay(region, from, admitted ? meowAckPacket() : meowRefusalPacket());
    });
    return true;
}

void Server::AddAllowedClient(const NodePublic &key)
{
    std::lock_guard lock(m_startMu);
    if (m_lb)
        m_lb->addAllowedClient(key);
    else
        AllowedClients.push_back(key);
}

void Server::SetAdmitAnyClient(bool any)
{
    std::lock_guard lock(m_startMu);
    if (m_lb)
        m_lb->setAdmitAny(any);
    else
        AdmitAnyClient = any;
}

void Server::RemoveAllowedClient(const NodePublic &key)
{
    std::lock_guard lock(m_startMu);
    if (m_lb)
        m_lb->removeAllowedClient(key);
    else
        std::erase(AllowedClients, key);
}

void Server::Close()
{
    std::shared_ptr<LocoBackend> lb;
    {
        std::lock_guard lock(m_startMu);
        if (!m_lb || m_closed)
            return;
        m_closed = true;
        lb = m_lb;
    }
    lb->close();
}

} // namespace gossway

#include "link/library/BridgeServer.h"

#include "link/library/DERPMapCache.h"
#include "link/library/DERPMapFetch.h"
#include "link/library/Format.h"
#include "link/library/LinkLog.h"
#include "link/library/LinkSettings.h"
#include "link/library/RegionChoice.h"

#include <algorithm>
#include <arpa/inet.h>
#include <thread>

namespace gossway {

namespace {

std::mutex registryMutex;
std::map<int64_t, std::shared_ptr<BridgeServer>> registry;

int64_t msOf(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<FetchOption> serverFetchOptions()
{
    std::vector<FetchOption> options{DERPMapURL{settings::effectiveDERPMapURL()}, ExpandForServer{}};
    if (!settings::cacheDir().empty())
        options.emplace_back(std::shared_ptr<DERPMapCache>(std::make_shared<DiskDERPMapCache>()));
    return options;
}

std::string ipText(const Address6 &a)
{
    if (std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff) {
        char out[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, a.data() + 12, out, sizeof out);
        return out;
    }
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a.data(), out, sizeof out);
    return out;
}

} // namespace

nlohmann::ordered_json toJson(const ServerIdentityInfo &i)
{
    nlohmann::ordered_json j;
    j["file"] = i.File;
    j["public"] = i.Public;
    j["address"] = i.Address;
    j["region_id"] = i.RegionID;
    return j;
}

nlohmann::ordered_json toJson(const ServerStatus &s)
{
    nlohmann::ordered_json j;
    j["handle"] = s.Handle;
    j["address"] = s.Address;
    j["public"] = s.Public;
    j["serve_port"] = s.ServePort;
    j["target_port"] = s.TargetPort;
    j["running"] = s.Running;
    j["allowed"] = nlohmann::ordered_json::array();
    for (const auto &a : s.Allowed)
        j["allowed"].push_back(a);
    if (s.AllowAny)
        j["allow_any"] = true;
    if (!s.TargetSocket.empty())
        j["target_socket"] = s.TargetSocket;
    j["relay_connected"] = s.RelayConnected;
    j["clients"] = nlohmann::ordered_json::array();
    for (const auto &c : s.Clients) {
        nlohmann::ordered_json o;
        o["public"] = c.Public;
        o["active_conns"] = c.ActiveConns;
        o["total_conns"] = c.TotalConns;
        if (c.LastSeenMs != 0)
            o["last_seen_ms"] = c.LastSeenMs;
        if (!c.Path.empty())
            o["path"] = c.Path;
        if (!c.Endpoint.empty())
            o["endpoint"] = c.Endpoint;
        j["clients"].push_back(std::move(o));
    }
    j["active_conns"] = s.ActiveConns;
    j["total_conns"] = s.TotalConns;
    if (!s.LastError.empty())
        j["last_error"] = s.LastError;
    j["updated_at_ms"] = s.UpdatedAtMs;
    return j;
}

Result<PrivateKey> genServerIdentity(const Context &ctx)
{
    auto map = FetchDERPMap(ctx, serverFetchOptions());
    if (!map)
        return wrap("fetching the relay map: ", map.error());
    auto best = PickBestRegion(ctx, *map);
    if (!best)
        return wrap("picking a relay region: ", best.error());
    if (*best == 0)
        return fail("couldn't find a nearby relay region");
    PrivateKey id = NewPrivateKey();
    id.Public.RegionID = *best;
    return id;
}

Addr identityAddress(const PrivateKey &identity)
{
    ConnInfo c;
    c.ServerPublic = identity.Public.ServerPublic;
    c.ServerDiscoPublic = identity.Public.ServerDiscoPublic;
    c.PresharedKey = identity.Public.PresharedKey;
    c.RegionID = identity.Public.RegionID;
    return addrOf(c);
}

Result<ServerIdentityInfo> identityInfo(const PrivateKey &identity)
{
    ServerIdentityInfo info;
    info.File = keyFileText(identity);
    info.Public = publicOf(identity.Private).text();
    info.Address = identityAddress(identity);
    info.RegionID = identity.Public.RegionID;
    return info;
}

Result<PrivateKey> parseServerIdentity(std::string_view raw)
{
    auto parsed = parseKeyRecord(trimSpace(raw), "parsing server identity");
    if (!parsed)
        return fail(parsed.error().message);
    PrivateKey id = *parsed;
    if (id.Private.isZero())
        return fail("server identity has no private key");
    if (id.Public.PresharedKey.isZero())
        return fail("server identity has no pre-shared key");
    id.Public.ServerPublic = publicOf(id.Private);
    id.Public.ServerDiscoPublic = discoPublicForNode(id.Private);
    return id;
}

Result<std::vector<NodePublic>> parseAllowed(std::string_view text)
{
    std::vector<NodePublic> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        const std::string_view piece = trimSpace(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty())
            continue;
        auto k = NodePublic::parseText(piece);
        if (!k)
            return fail("invalid client key " + quote(piece) + ": " + k.error().message);
        if (k->isZero())
            return fail("invalid client key " + quote(piece) + ": zero key");
        if (std::find(out.begin(), out.end(), *k) == out.end())
            out.push_back(*k);
    }
    return out;
}

Result<DERPRegion> serverRegion(const Context &ctx, const PrivateKey &identity)
{
    ConnInfo c = identity.Public;
    if (c.Region.empty() && c.RegionID == 0)
        c.RegionID = -1;
    if (auto r = Expand(c, ctx, serverFetchOptions()); !r)
        return Unexpected(r.error());
    if (c.Region.empty())
        return fail("no relay region for the server");
    DERPRegion region = c.Region.front();
    region.RegionCode.clear();
    region.Latitude = 0;
    region.Longitude = 0;
    if (!region.Nodes.empty()) {
        DERPNode n = region.Nodes.front();
        n.RegionID = 0;
        n.CanPort80 = false;
        region.Nodes = {n};
    }
    return region;
}

Result<std::shared_ptr<BridgeServer>> BridgeServer::start(const Context &ctx, int64_t h, const PrivateKey &identity,
                                                          const std::vector<NodePublic> &allowed, uint16_t servePort,
                                                          uint16_t targetPort, const BridgeOptions &options)
{
    auto region = serverRegion(ctx, identity);
    if (!region)
        return Unexpected(region.error());
    ConnInfo c;
    c.ServerPublic = publicOf(identity.Private);
    c.ServerDiscoPublic = discoPublicForNode(identity.Private);
    c.PresharedKey = identity.Public.PresharedKey;
    c.RegionID = region->RegionID;

    auto b = std::shared_ptr<BridgeServer>(new BridgeServer());
    b->m_id = h;
    b->m_address = addrOf(c);
    b->m_public = c.ServerPublic;
    b->m_servePort = servePort;
    b->m_targetPort = targetPort;
    b->m_targetSocket = options.targetSocket;
    b->m_srv.Key = identity.Private;
    b->m_srv.PresharedKey = identity.Public.PresharedKey;
    b->m_srv.Region = *region;
    b->m_srv.Logf = engineLogger(h);
    b->m_srv.ServedTCPPorts = std::vector<PortRange>{{servePort, servePort}};
    b->setAllowed(allowed, options.admitAny);
    std::weak_ptr<BridgeServer> weak = b;
    b->m_srv.OnRefused = [weak](const NodePublic &key) {
        if (auto self = weak.lock())
            self->logRefusedKey(key);
    };
    b->m_srv.OnTCP = [weak, servePort](uint16_t port) -> Netstack::StreamHandler {
        if (port != servePort)
            return nullptr;
        return [weak](std::unique_ptr<LinkStream> s) {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard lock(self->m_mu);
                ++self->m_handlers;
            }
            self->handle(std::move(s));
            self->handlerDone();
        };
    };
    if (auto r = b->m_srv.Start(); !r) {
        b->m_closed = true; // a failed start logs nothing more
        return wrap("starting the server: ", r.error());
    }
    return b;
}

BridgeServer::~BridgeServer() { close(); }

void BridgeServer::setAllowed(const std::vector<NodePublic> &keys, bool any)
{
    std::map<Address6, NodePublic> next;
    for (const auto &k : keys)
        next[linkIP(k)] = k;
    std::lock_guard admission(m_admission);
    std::map<Address6, NodePublic> old;
    std::vector<std::shared_ptr<ProxyStream>> toClose;
    bool closed, wasAny;
    {
        std::lock_guard lock(m_mu);
        old = std::exchange(m_allowed, next);
        wasAny = std::exchange(m_any, any);
        closed = m_closed;
        for (auto &[key, p] : m_conns) {
            if (p->revoked || any || next.contains(linkIP(p->client)))
                continue;
            p->revoked = true;
            toClose.push_back(p->tunnel);
            if (p->local)
                toClose.push_back(p->local);
            eventf(m_id, "closing a connection of revoked client %s", keyShort(p->client.bytes).c_str());
        }
    }
    for (const auto &k : keys)
        if (!old.contains(linkIP(k)))
            m_srv.AddAllowedClient(k);
    m_srv.SetAdmitAnyClient(any);
    for (const auto &c : toClose)
        c->close();
    std::vector<NodePublic> dropped;
    if (!any) {
        for (const auto &[ip, k] : old)
            if (!next.contains(ip))
                dropped.push_back(k);
        // Without the list every key the relay vouched for was admitted.
        if (wasAny)
            if (auto lb = m_srv.backend())
                if (auto nm = lb->networkMap())
                    for (const auto &n : nm->peers)
                        if (!next.contains(linkIP(n.key)) && !old.contains(linkIP(n.key)))
                            dropped.push_back(n.key);
    }
    if (!dropped.empty() && !closed)
        retire(std::move(dropped));
}

void BridgeServer::retire(std::vector<NodePublic> keys)
{
    // Removing the peer at once would strand the FIN or reset just sent to
    // it: the client's session would hang instead of ending.
    {
        std::lock_guard lock(m_mu);
        ++m_handlers;
    }
    const bool started = m_retirements.spawn("gw-retire", [self = shared_from_this(), keys = std::move(keys)] {
        const auto deadline = std::chrono::steady_clock::now() + retireDrain;
        const auto unfinished = [&] {
            std::shared_lock life(self->m_life);
            auto lb = self->m_srv.backend();
            Netstack *stack = lb ? lb->netstack() : nullptr;
            if (!stack)
                return false;
            for (const auto &k : keys)
                if (stack->unfinishedStreamsTo(linkIP(k)) > 0)
                    return true;
            return false;
        };
        bool closed = false;
        while (!closed && unfinished() && std::chrono::steady_clock::now() < deadline) {
            std::unique_lock lock(self->m_mu);
            closed = self->m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return self->m_closed; });
        }
        if (!closed) {
            std::lock_guard admission(self->m_admission);
            std::shared_lock life(self->m_life);
            for (const auto &k : keys) {
                {
                    std::lock_guard lock(self->m_mu);
                    if (self->m_closed || self->m_any || self->m_allowed.contains(linkIP(k)))
                        continue;
                }
                self->m_srv.RemoveAllowedClient(k);
                eventf(self->m_id, "removed revoked client %s from the link", keyShort(k.bytes).c_str());
            }
        }
        self->handlerDone();
    });
    if (!started)
        handlerDone(); // closed meanwhile: nothing is removed
}

std::shared_ptr<BridgeServer::Proxied> BridgeServer::admit(const std::shared_ptr<ProxyStream> &tunnel, const Address6 &remote,
                                                          const std::optional<NodePublic> &owner)
{
    std::lock_guard lock(m_mu);
    if (m_closed)
        return nullptr;
    // The engine takes from each admitted client only packets whose inner
    // source is that client's own link address, so the address names the key.
    NodePublic client;
    if (auto it = m_allowed.find(remote); it != m_allowed.end())
        client = it->second;
    else if (m_any && owner && linkIP(*owner) == remote)
        client = *owner;
    else
        return nullptr;
    auto p = std::make_shared<Proxied>();
    p->client = client;
    p->tunnel = tunnel;
    m_conns[tunnel.get()] = p;
    auto &st = m_clients[client.bytes];
    ++st.active;
    ++st.total;
    st.lastSeen = std::chrono::system_clock::now();
    ++m_total;
    return p;
}

void BridgeServer::release(const std::shared_ptr<Proxied> &p)
{
    std::lock_guard lock(m_mu);
    m_conns.erase(p->tunnel.get());
    if (auto it = m_clients.find(p->client.bytes); it != m_clients.end()) {
        --it->second.active;
        it->second.lastSeen = std::chrono::system_clock::now();
    }
}

void BridgeServer::setError(const std::string &text)
{
    std::lock_guard lock(m_mu);
    m_lastError = text;
}

void BridgeServer::handlerDone()
{
    std::lock_guard lock(m_mu);
    --m_handlers;
    m_cv.notify_all();
}

void BridgeServer::handle(std::unique_ptr<LinkStream> stream)
{
    const Address6 remote = stream->flow().remote;
    auto tunnel = std::make_shared<LinkStreamConn>(std::move(stream));
    // Without an allow-list the key is the admitted peer that owns the address.
    std::optional<NodePublic> owner;
    bool any;
    {
        std::lock_guard lock(m_mu);
        any = m_any;
    }
    if (any)
        if (auto lb = m_srv.backend())
            owner = lb->peerByIP(remote);
    auto p = admit(tunnel, remote, owner);
    if (!p) {
        uint64_t held = 0;
        if (m_refusalLog.allow(held)) {
            if (held)
                eventf(m_id, "%llu refused connection line(s) held back", static_cast<unsigned long long>(held));
            eventf(m_id, "refused a connection from %s: not an allowed client", ipText(remote).c_str());
        }
        tunnel->close();
        return;
    }
    const std::string target = m_targetSocket.empty() ? "127.0.0.1:" + std::to_string(m_targetPort) : m_targetSocket;
    const std::string who = keyShort(p->client.bytes);
    auto dialled = m_targetSocket.empty() ? dialLoopback(m_targetPort, std::chrono::seconds(10)) : dialUnix(m_targetSocket);
    if (!dialled) {
        const std::string e = (m_targetSocket.empty() ? "dial tcp " : "dial unix ") + target + ": " + dialled.error().message;
        setError("dial " + target + ": " + e);
        eventf(m_id, "client %s: dial %s failed: %s", who.c_str(), target.c_str(), e.c_str());
        tunnel->close();
        release(p);
        return;
    }
    std::shared_ptr<ProxyStream> local = std::move(*dialled);
    bool revoked;
    {
        std::lock_guard lock(m_mu);
        p->local = local;
        revoked = p->revoked;
    }
    if (revoked) {
        tunnel->close();
        local->close();
        release(p);
        return;
    }
    eventf(m_id, "client %s connected \u2192 %s", who.c_str(), target.c_str());
    ProxyConns(*tunnel, *local);
    release(p);
}

ServerStatus BridgeServer::snapshot()
{
    ServerStatus s;
    {
        std::lock_guard lock(m_mu);
        s.Handle = m_id;
        s.Address = m_address;
        s.Public = m_public.text();
        s.ServePort = m_servePort;
        s.TargetPort = m_targetPort;
        s.Running = !m_closed;
        s.UpdatedAtMs = msOf(std::chrono::system_clock::now());
        for (const auto &[ip, k] : m_allowed)
            s.Allowed.push_back(k.text());
        s.AllowAny = m_any;
        s.TargetSocket = m_targetSocket;
        for (const auto &[k, st] : m_clients) {
            ServerClientInfo c;
            c.Public = NodePublic{k}.text();
            c.ActiveConns = st.active;
            c.TotalConns = st.total;
            if (st.lastSeen.time_since_epoch().count() != 0)
                c.LastSeenMs = msOf(st.lastSeen);
            s.Clients.push_back(std::move(c));
        }
        s.ActiveConns = static_cast<int>(m_conns.size());
        s.TotalConns = m_total;
        s.LastError = m_lastError;
    }
    {
        std::shared_lock life(m_life);
        if (s.Running)
            if (auto lb = m_srv.backend()) {
                const EngineStatus es = lb->status();
                s.RelayConnected = es.relayConnected;
                for (auto &c : s.Clients)
                    for (const auto &peer : es.peers) {
                        if (peer.key.text() != c.Public)
                            continue;
                        if (!peer.endpoint.empty()) {
                            c.Path = "direct";
                            c.Endpoint = peer.endpoint;
                        } else if (peer.relayRegion != 0) {
                            c.Path = "derp";
                        }
                    }
            }
    }
    std::sort(s.Allowed.begin(), s.Allowed.end());
    std::sort(s.Clients.begin(), s.Clients.end(), [](const auto &a, const auto &b) { return a.Public < b.Public; });
    return s;
}

void BridgeServer::close()
{
    std::vector<std::shared_ptr<ProxyStream>> toClose;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_closed = true;
        m_cv.notify_all(); // retirements stop waiting
        for (auto &[key, p] : m_conns) {
            p->revoked = true;
            toClose.push_back(p->tunnel);
            if (p->local)
                toClose.push_back(p->local);
        }
    }
    for (const auto &c : toClose)
        c->close();
    // Retirements see m_closed and stop waiting.
    m_retirements.joinAll();
    {
        std::unique_lock life(m_life);
        m_srv.Close();
    }
    {
        // The handlers of closed streams end promptly; nothing of the
        // server may run on once it is reported stopped.
        std::unique_lock lock(m_mu);
        m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_handlers == 0; });
    }
    {
        std::lock_guard lock(registryMutex);
        if (auto it = registry.find(m_id); it != registry.end() && it->second.get() == this)
            registry.erase(it);
    }
    eventf(m_id, "server stopped");
}

void BridgeServer::logRefusedKey(const NodePublic &key)
{
    constexpr auto again = std::chrono::minutes(1);
    const auto now = std::chrono::steady_clock::now();
    uint64_t held = 0;
    {
        std::lock_guard lock(m_mu);
        auto it = m_refusedKeys.find(key.bytes);
        if (it != m_refusedKeys.end() && now - it->second < again)
            return;
        if (m_refusedKeys.size() >= 1024)
            std::erase_if(m_refusedKeys, [&](const auto &e) { return now - e.second >= again; });
        if (m_refusedKeys.size() >= 1024 || !m_refusalLog.allow(held))
            return;
        m_refusedKeys[key.bytes] = now;
    }
    if (held)
        eventf(m_id, "%llu refused connection line(s) held back", static_cast<unsigned long long>(held));
    // The whole key: it is what the owner gives to allow this device.
    eventf(m_id, "refused a device whose key %s is not allowed on this server", key.text().c_str());
}

std::shared_ptr<BridgeServer> lookupServer(int64_t handle)
{
    std::lock_guard lock(registryMutex);
    auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second;
}

void registerServer(const std::shared_ptr<BridgeServer> &server)
{
    std::lock_guard lock(registryMutex);
    registry[server->id()] = server;
}

void closeAllServers()
{
    std::vector<std::shared_ptr<BridgeServer>> all;
    {
        std::lock_guard lock(registryMutex);
        for (const auto &[id, s] : registry)
            all.push_back(s);
    }
    for (const auto &s : all)
        s->close();
}

} // namespace gossway

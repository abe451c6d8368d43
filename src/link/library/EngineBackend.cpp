#include "link/library/EngineBackend.h"

#include "link/library/Admission.h"
#include "link/library/ConnInfo.h"
#include "link/library/PacketFilter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace gossway {

namespace {

IpPrefix prefixOf(const Address6 &a)
{
    IpPrefix p;
    p.addr = a;
    p.bits = 128;
    return p;
}

IpPrefix anyV6() { return IpPrefix{{}, 0, false}; }

std::string nodeJson(const EngineNode &n)
{
    std::string out = "{\"ID\":" + std::to_string(n.id) + ",\"StableID\":\"" + n.stableID + "\",\"Name\":\"" + n.name
                      + "\",\"User\":" + std::to_string(n.user) + ",\"Key\":\"" + n.key.text() + "\",\"DiscoKey\":\""
                      + n.disco.text() + "\",\"Addresses\":[";
    for (size_t i = 0; i < n.addresses.size(); ++i)
        out += (i ? ",\"" : "\"") + n.addresses[i].text() + "\"";
    out += "],\"AllowedIPs\":[";
    for (size_t i = 0; i < n.allowedIPs.size(); ++i)
        out += (i ? ",\"" : "\"") + n.allowedIPs[i].text() + "\"";
    return out + "],\"HomeDERP\":" + std::to_string(n.homeRegion) + "}";
}

} // namespace

std::string keyShort(const KeyBytes &key)
{
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; }))
        return {};
    unsigned char out[16] = {};
    EVP_EncodeBlock(out, key.data(), 4);
    return "[" + std::string(reinterpret_cast<const char *>(out), 5) + "]";
}

std::shared_ptr<LocoBackend> LocoBackend::create(const NodePrivate &priv, const PresharedKey &psk)
{
    return std::shared_ptr<LocoBackend>(new LocoBackend(priv, psk));
}

LocoBackend::LocoBackend(const NodePrivate &priv, const PresharedKey &psk)
    : m_priv(priv), m_pub(publicOf(priv)), m_addr(linkIP(m_pub)), m_psk(psk), m_discoPub(discoPublicForNode(priv))
{
}

LocoBackend::~LocoBackend()
{
    close();
    // The engine goes first: after it no packet reaches the stack.
    m_engine.reset();
    m_stack.reset();
}

IpPrefix LocoBackend::addrPrefix() const { return prefixOf(m_addr); }

void LocoBackend::log(const std::string &line) const
{
    if (logf)
        logf(line);
}

int64_t LocoBackend::homeRegion() const
{
    if (dm.Regions.empty())
        std::abort(); // the creators always give one region before starting
    return dm.Regions.begin()->first;
}

Result<void> LocoBackend::createEngine()
{
    EngineSettings s;
    s.relayAppName = isServer ? "gossway-server" : "gossway-client";
    s.discoPrivate = discoPrivateForNode(m_priv);
    s.logf = logf;
    std::weak_ptr<LocoBackend> weak = weak_from_this();
    s.onRelayRecv = [weak](int64_t region, const NodePublic &from, std::span<const uint8_t> packet) {
        auto self = weak.lock();
        return self && self->onDERPRecv && self->onDERPRecv(region, from, packet);
    };
    auto e = Engine::create(std::move(s));
    if (!e) {
        log("wgengine.NewUserspaceEngine(tun \"userspace-networking\") error: " + e.error().message);
        return Unexpected(e.error());
    }
    m_engine = std::move(*e);
    return {};
}

Result<void> LocoBackend::createNetstack()
{
    if (!m_engine)
        return fail("no engine");
    NetstackOptions o;
    o.address = m_addr;
    o.logf = logf;
    o.kernel = true;
    Engine *engine = m_engine.get();
    if (!clientMode())
        m_outputOpen->store(true);
    o.output = [engine, open = m_outputOpen](std::span<const uint8_t> p) {
        if (open->load(std::memory_order_relaxed))
            engine->sendPacket(p);
    };
    o.outputBatch = [engine, open = m_outputOpen](std::span<const std::span<const uint8_t>> packets) {
        if (open->load(std::memory_order_relaxed))
            engine->sendPackets(packets);
    };
    auto ns = Netstack::create(std::move(o));
    if (!ns)
        return Unexpected(ns.error());
    m_stack = std::move(*ns);
    Netstack *stack = m_stack.get();
    m_engine->setPacketSink([stack](std::vector<uint8_t> p) { stack->input(std::move(p)); });
    return {};
}

EngineNode LocoBackend::selfNode() const
{
    EngineNode n;
    n.user = 100;
    n.key = m_pub;
    n.disco = m_discoPub;
    n.addresses = {addrPrefix()};
    n.homeRegion = homeRegion();
    if (clientMode()) {
        n.id = 2;
        n.stableID = "2";
        n.name = "client.gossway.";
    } else {
        n.id = 1;
        n.stableID = "1";
        n.name = "server.gossway.";
        n.allowedIPs = {addrPrefix(), anyV6()};
    }
    return n;
}

Result<void> LocoBackend::start()
{
    if (!m_engine || !m_stack)
        return fail("backend start: no engine or network stack");
    log("disco pub key: " + m_engine->discoPublic().text());
    m_engine->setPrivateKey(m_priv);
    m_engine->setRelayMap(dm);

    NetworkMap nm;
    nm.nodeKey = m_pub;
    nm.self = selfNode();
    if (clientMode()) {
        EngineNode server;
        server.id = 1;
        server.stableID = "1";
        server.name = "server.gossway.";
        server.user = 100;
        server.key = serverPub;
        server.disco = serverDiscoPub;
        server.addresses = {prefixOf(linkIP(serverPub))};
        server.allowedIPs = {prefixOf(linkIP(serverPub)), anyV6()};
        server.homeRegion = homeRegion();
        nm.peers.push_back(std::move(server));
    }
    {
        std::lock_guard lock(m_mu);
        m_nm = nm;
    }
    m_engine->setNetworkMap(nm);
    std::string json = "{\"NodeKey\":\"" + nm.nodeKey.text() + "\",\"SelfNode\":" + nodeJson(nm.self) + ",\"Peers\":[";
    for (size_t i = 0; i < nm.peers.size(); ++i)
        json += (i ? "," : "") + nodeJson(nm.peers[i]);
    log("netmap: " + json + "]}");

    std::weak_ptr<LocoBackend> weak = weak_from_this();
    m_engine->setPeerConfigHook([weak](const NodePublic &k) -> std::optional<wg::PeerConfig> {
        auto self = weak.lock();
        return self ? self->peerConfig(k) : std::nullopt;
    });
    m_engine->setPeerByIPHook([weak](std::span<const uint8_t> ip) -> std::optional<NodePublic> {
        auto self = weak.lock();
        return self ? self->peerByIP(ip) : std::nullopt;
    });
    m_engine->setPeerForIPHook([weak](std::span<const uint8_t> ip) -> std::optional<std::pair<EngineNode, bool>> {
        auto self = weak.lock();
        return self ? self->peerForIP(ip) : std::nullopt;
    });
    m_engine->setStatusCallback([weak](const EngineStatus *st, const Error *err) {
        if (auto self = weak.lock())
            self->onEngineStatus(st, err);
    });

    EngineConfig cfg;
    cfg.privateKey = m_priv;
    cfg.addresses = {addrPrefix()};
    if (!clientMode())
        cfg.addresses.push_back(anyV6());
    cfg.routerLocalAddresses = {addrPrefix()};
    if (auto r = m_engine->reconfigure(cfg); !r)
        return wrap("configuring the engine: ", r.error());
    return {};
}

std::optional<wg::PeerConfig> LocoBackend::peerConfig(const NodePublic &key) const
{
    if (!clientMode()) {
        std::lock_guard lock(m_mu);
        auto it = m_clients.find(key.bytes);
        if (it == m_clients.end())
            return std::nullopt;
        return wg::PeerConfig{it->second.allowedIPs, m_psk};
    }
    if (key == serverPub)
        return wg::PeerConfig{{prefixOf(linkIP(serverPub)), anyV6()}, m_psk};
    return std::nullopt;
}

std::optional<NodePublic> LocoBackend::peerByIP(std::span<const uint8_t> ip) const
{
    if (clientMode())
        return serverPub;
    if (ip.size() != 16)
        return std::nullopt;
    std::lock_guard lock(m_mu);
    for (const auto &[k, node] : m_clients) {
        const auto a = linkIP(node.key);
        if (std::memcmp(a.data(), ip.data(), 16) == 0)
            return node.key;
    }
    return std::nullopt;
}

bool LocoBackend::nodeHasAddr(const EngineNode *node, std::span<const uint8_t> ip)
{
    if (!node)
        return false;
    for (const auto &p : node->addresses) {
        const bool exact = p.v4 ? (p.bits == 32 && ip.size() == 4 && std::memcmp(p.addr.data(), ip.data(), 4) == 0)
                                : (p.bits == 128 && ip.size() == 16 && std::memcmp(p.addr.data(), ip.data(), 16) == 0);
        if (exact)
            return true;
    }
    return false;
}

std::optional<std::pair<EngineNode, bool>> LocoBackend::peerForIP(std::span<const uint8_t> ip) const
{
    std::lock_guard lock(m_mu);
    if (!m_nm)
        return std::nullopt;
    if (nodeHasAddr(&m_nm->self, ip))
        return std::pair{m_nm->self, true};
    for (const auto &p : m_nm->peers)
        if (nodeHasAddr(&p, ip))
            return std::pair{p, false};
    return std::nullopt;
}

void LocoBackend::onEngineStatus(const EngineStatus *status, const Error *error)
{
    if (error || !status)
        return;
    std::vector<EngineEndpoint> eps = status->localEndpoints;
    std::sort(eps.begin(), eps.end());
    eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
    bool changed = false;
    std::function<void(bool)> relayListener;
    {
        std::lock_guard lock(m_mu);
        if (eps != m_eps) {
            m_eps = eps;
            changed = true;
        }
        if (m_relayUp != status->relayConnected) {
            m_relayUp = status->relayConnected;
            relayListener = m_relayListener;
        }
    }
    if (relayListener)
        relayListener(status->relayConnected);
    if (changed && !eps.empty()) {
        std::weak_ptr<LocoBackend> weak = weak_from_this();
        runTask([weak] {
            if (auto self = weak.lock())
                self->advertiseEndpoints();
        });
    }
}

void LocoBackend::advertiseEndpoints()
{
    std::vector<EngineEndpoint> eps;
    std::vector<EngineNode> peers;
    {
        std::lock_guard lock(m_mu);
        eps = m_eps;
        if (m_nm)
            peers = m_nm->peers;
    }
    if (eps.empty() || peers.empty() || !m_engine)
        return;
    const int64_t region = homeRegion();
    for (const auto &peer : peers) {
        const auto packet = m_engine->callMeMaybePacket(peer.disco, eps);
        auto sent = m_engine->sendRelay(region, peer.key, packet);
        if (!sent)
            log("advertiseEndpoints to " + keyShort(peer.key.bytes) + ": " + sent.error().message);
        else if (!*sent)
            log("advertiseEndpoints to " + keyShort(peer.key.bytes) + ": not sent");
    }
}

void LocoBackend::setRelayListener(std::function<void(bool)> listener)
{
    std::lock_guard lock(m_mu);
    m_relayListener = std::move(listener);
}

EngineStatus LocoBackend::status() const { return m_engine ? m_engine->status() : EngineStatus{}; }

bool LocoBackend::onMeow(const NodePublic &s, const DiscoPublic &d)
{
    NetworkMap nm;
    bool restarted = false;
    {
        std::lock_guard lock(m_mu);
        if (!m_admitAny && !m_allowedClients.contains(s.bytes)) {
            // A stranger may ping as fast as it likes; its lines are bounded.
            uint64_t held = 0;
            if (m_refusalLog.allow(held)) {
                if (held)
                    log(std::to_string(held) + " refused handshake line(s) held back");
                log("got meow from " + s.text());
                log("ignoring meow from " + s.text() + ": not in allowedClients");
            }
            return false;
        }
        log("got meow from " + s.text());
        if (m_clients.contains(s.bytes)) {
            // An admitted client pings again only when it has started anew
            // (a new tunnel with the same key, or a new address). The direct
            // path found for its old engine is dead, and replies sent there
            // would be lost until that path's trust runs out; so it starts
            // again from the relay.
            nm = *m_nm;
            restarted = true;
        }
    }
    if (restarted) {
        if (m_engine) {
            NetworkMap without = nm;
            std::erase_if(without.peers, [&](const EngineNode &n) { return n.key == s; });
            m_engine->setNetworkMap(without);
            m_engine->setNetworkMap(nm);
        }
        // The new engine knows none of this end's endpoints yet.
        std::weak_ptr<LocoBackend> weak = weak_from_this();
        runTask([weak] {
            if (auto self = weak.lock())
                self->advertiseEndpoints();
        });
        return true;
    }
    {
        std::lock_guard lock(m_mu);
        if (m_clients.contains(s.bytes))
            return true;
        EngineNode n;
        n.id = static_cast<int64_t>(m_clients.size()) + 2;
        n.stableID = std::to_string(n.id);
        n.name = "client" + std::to_string(n.id) + ".gossway.";
        n.user = 100;
        n.key = s;
        n.disco = d;
        // The engine takes from this client only packets whose inner source
        // is its own link address.
        n.addresses = {prefixOf(linkIP(s))};
        n.allowedIPs = n.addresses;
        n.homeRegion = homeRegion();
        m_clients.emplace(s.bytes, n);
        nm.nodeKey = m_pub;
        nm.self = selfNode();
        for (const auto &[k, c] : m_clients)
            nm.peers.push_back(c);
        std::sort(nm.peers.begin(), nm.peers.end(), [](const EngineNode &a, const EngineNode &b) { return a.id < b.id; });
        m_nm = nm;
    }
    if (m_engine)
        m_engine->setNetworkMap(nm);
    std::weak_ptr<LocoBackend> weak = weak_from_this();
    runTask([weak] {
        if (auto self = weak.lock())
            self->advertiseEndpoints();
    });
    return true;
}

void LocoBackend::addAllowedClient(const NodePublic &key)
{
    std::lock_guard lock(m_mu);
    m_allowedClients.insert(key.bytes);
}

void LocoBackend::setAdmitAny(bool any)
{
    std::lock_guard lock(m_mu);
    m_admitAny = any;
}

void LocoBackend::removeAllowedClient(const NodePublic &key)
{
    NetworkMap nm;
    {
        std::lock_guard lock(m_mu);
        m_allowedClients.erase(key.bytes);
        // Out of the clients first: the engine's peer config hook then
        // refuses a new handshake from it.
        if (m_clients.erase(key.bytes) == 0 || !m_nm)
            return;
        std::erase_if(m_nm->peers, [&](const EngineNode &n) { return n.key == key; });
        nm = *m_nm;
    }
    if (m_engine) {
        m_engine->setNetworkMap(nm);
        m_engine->removePeer(key);
    }
}

bool LocoBackend::isAllowed(const NodePublic &key) const
{
    std::lock_guard lock(m_mu);
    return m_admitAny || m_allowedClients.contains(key.bytes);
}

std::optional<NetworkMap> LocoBackend::networkMap() const
{
    std::lock_guard lock(m_mu);
    return m_nm;
}

std::vector<EngineEndpoint> LocoBackend::endpoints() const
{
    std::lock_guard lock(m_mu);
    return m_eps;
}

void LocoBackend::close()
{
    std::call_once(m_closeOnce, [this] {
        m_tasks.stop();
        if (m_stack)
            m_stack->close();
        if (m_engine)
            m_engine->close();
    });
}

} // namespace gossway

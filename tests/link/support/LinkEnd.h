#pragma once

// One end of a link for tests and benchmarks: an engine with its user-space
// stack, wired as the backend wires them, and the peers it is told about.

#include "link/library/ConnInfo.h"
#include "link/library/Engine.h"
#include "link/library/Netstack.h"
#include "link/library/RelayMap.h"
#include "link/support/Packets.h"
#include "link/support/Wait.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gossway::test {

inline DERPMap relayMapFor(const std::string &host, uint16_t port, uint16_t stunPort, bool insecure, const std::string &hostName = "")
{
    DERPNode n;
    n.Name = "1a";
    n.RegionID = 1;
    n.HostName = hostName.empty() ? host : hostName;
    n.IPv4 = host;
    n.DERPPort = port;
    n.STUNPort = stunPort;
    n.InsecureForTests = insecure;
    DERPRegion r;
    r.RegionID = 1;
    r.RegionCode = "t";
    r.Nodes.push_back(n);
    DERPMap m;
    m.Regions[1] = r;
    return m;
}

struct LinkEnd {
    NodePrivate priv = newNodePrivate();
    NodePublic pub = publicOf(priv);
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Netstack> stack;
    std::mutex mutex;
    std::vector<std::pair<NodePublic, DiscoPublic>> peers;
    // Client mode: every address goes to this peer.
    std::optional<NodePublic> routeAll;
    // The kernel stack in a private namespace instead of lwIP.
    bool kernelStack = false;
    std::vector<std::string> log;

    ~LinkEnd()
    {
        if (stack)
            stack->close();
        if (engine)
            engine->close();
    }

    Address6 addr() const { return linkIP(pub); }

    void knows(const LinkEnd &other)
    {
        std::lock_guard lock(mutex);
        peers.emplace_back(other.pub, discoPublicForNode(other.priv));
    }

    // Returns false (with the reason in `why`) when a part cannot start.
    bool start(const DERPMap &map, EngineSettings s = {}, std::string *why = nullptr)
    {
        s.discoPrivate = discoPrivateForNode(priv);
        auto e = Engine::create(std::move(s));
        if (!e) {
            if (why)
                *why = e.error().message;
            return false;
        }
        engine = std::move(*e);
        NetstackOptions o;
        o.address = addr();
        o.kernel = kernelStack;
        o.logf = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            log.emplace_back(line);
        };
        Engine *eng = engine.get();
        o.output = [eng](std::span<const uint8_t> p) { eng->sendPacket(p); };
        if (kernelStack)
            o.outputBatch = [eng](std::span<const std::span<const uint8_t>> packets) { eng->sendPackets(packets); };
        auto ns = Netstack::create(std::move(o));
        if (!ns) {
            if (why)
                *why = ns.error().message;
            return false;
        }
        stack = std::move(*ns);
        Netstack *st = stack.get();
        engine->setPacketSink([st](std::vector<uint8_t> p) { st->input(std::move(p)); });
        engine->setPeerConfigHook([this](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            std::lock_guard lock(mutex);
            for (const auto &[p, d] : peers)
                if (p == k)
                    return wg::PeerConfig{{hostPrefix(k)}, PresharedKey{}};
            return std::nullopt;
        });
        engine->setPeerByIPHook([this](std::span<const uint8_t> ip) -> std::optional<NodePublic> {
            std::lock_guard lock(mutex);
            if (routeAll)
                return routeAll;
            for (const auto &[p, d] : peers) {
                const auto a = linkIP(p);
                if (ip.size() == 16 && std::memcmp(ip.data(), a.data(), 16) == 0)
                    return p;
            }
            return std::nullopt;
        });
        engine->setPrivateKey(priv);
        engine->setRelayMap(map);
        NetworkMap nm;
        nm.nodeKey = pub;
        {
            std::lock_guard lock(mutex);
            for (const auto &[p, d] : peers) {
                EngineNode n;
                n.key = p;
                n.disco = d;
                n.homeRegion = map.Regions.begin()->first;
                nm.peers.push_back(n);
            }
        }
        engine->setNetworkMap(nm);
        auto r = engine->reconfigure({priv, {hostPrefix(pub)}, {hostPrefix(pub)}});
        if (!r) {
            if (why)
                *why = r.error().message;
            return false;
        }
        if (!waitFor([this] { return engine->status().relayConnected; })) {
            if (why)
                *why = "the relay never connected";
            return false;
        }
        return true;
    }

    // What the backend does: tell a peer through the relay where we are.
    bool advertiseTo(const LinkEnd &other)
    {
        std::vector<EngineEndpoint> eps;
        if (!waitFor([&] {
                eps = engine->status().localEndpoints;
                return !eps.empty();
            }))
            return false;
        const auto packet = engine->callMeMaybePacket(discoPublicForNode(other.priv), eps);
        return waitFor([&] {
            auto sent = engine->sendRelay(1, other.pub, packet);
            return sent && *sent;
        });
    }

    std::optional<EnginePeerStatus> peerStatus(const NodePublic &k) const
    {
        for (const auto &p : engine->status().peers)
            if (p.key == k)
                return p;
        return std::nullopt;
    }
    std::string directEndpointTo(const LinkEnd &other) const
    {
        auto st = peerStatus(other.pub);
        return st ? st->endpoint : std::string();
    }
};

// Reads a stream to its end.
inline Result<std::vector<uint8_t>> readAll(LinkStream &s)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = s.read(buf);
        if (!n)
            return fail(n.error().message);
        if (*n == 0)
            return out;
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
}

inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

} // namespace gossway::test

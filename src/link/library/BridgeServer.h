#pragma once

// Bridge servers: one TCP port of this machine made reachable to chosen
// clients through a link server. The handshake admits a client's key to the
// link; every stream is admitted again by the key that owns its source link
// address, so a key taken off the allowed list loses its streams at once.

#include "link/library/LinkServer.h"
#include "link/library/OwnedThreads.h"
#include "link/library/PrivateKey.h"
#include "link/library/Proxy.h"
#include "link/library/TaskRunner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace gossway {

struct ServerIdentityInfo {
    std::string File;
    std::string Public;
    std::string Address;
    int64_t RegionID = 0;
};
nlohmann::ordered_json toJson(const ServerIdentityInfo &info);

struct ServerClientInfo {
    std::string Public;
    int ActiveConns = 0;
    int64_t TotalConns = 0;
    int64_t LastSeenMs = 0;
    std::string Path;
    std::string Endpoint;
};

struct ServerStatus {
    int64_t Handle = 0;
    std::string Address;
    std::string Public;
    int ServePort = 0;
    int TargetPort = 0;
    bool Running = false;
    std::vector<std::string> Allowed;
    bool AllowAny = false;       // every key the relay vouches for is admitted
    bool RelayConnected = false; // the home relay's connection is up
    std::string TargetSocket;    // the Unix socket streams join, when not a port
    std::vector<ServerClientInfo> Clients;
    int ActiveConns = 0;
    int64_t TotalConns = 0;
    std::string LastError;
    int64_t UpdatedAtMs = 0;
};
nlohmann::ordered_json toJson(const ServerStatus &s);

Result<PrivateKey> genServerIdentity(const Context &ctx);
Addr identityAddress(const PrivateKey &identity);
Result<ServerIdentityInfo> identityInfo(const PrivateKey &identity);
Result<PrivateKey> parseServerIdentity(std::string_view text);
Result<std::vector<NodePublic>> parseAllowed(std::string_view text);
Result<DERPRegion> serverRegion(const Context &ctx, const PrivateKey &identity);

struct BridgeOptions {
    // Admit every client key (no allow-list); streams are still admitted
    // one by one, by the key that owns their source address.
    bool admitAny = false;
    // Join streams to this Unix socket instead of 127.0.0.1:targetPort.
    std::string targetSocket;
};

class BridgeServer : public std::enable_shared_from_this<BridgeServer> {
public:
    static Result<std::shared_ptr<BridgeServer>> start(const Context &ctx, int64_t handle, const PrivateKey &identity,
                                                       const std::vector<NodePublic> &allowed, uint16_t servePort,
                                                       uint16_t targetPort, const BridgeOptions &options = {});
    ~BridgeServer();

    int64_t id() const { return m_id; }
    const std::string &address() const { return m_address; }
    // The keys admitted from now on; `any` admits every key. Streams of keys
    // that are no longer admitted are closed, and once their closing has
    // reached the client (or `retireDrain` passed) the keys leave the link
    // engine, WireGuard peer and all.
    void setAllowed(const std::vector<NodePublic> &keys, bool any = false);
    static constexpr std::chrono::milliseconds retireDrain{5000};
    ServerStatus snapshot();
    void close();
    std::shared_ptr<LocoBackend> backend() const { return m_srv.backend(); }

private:
    struct Proxied {
        NodePublic client;
        std::shared_ptr<ProxyStream> tunnel;
        std::shared_ptr<ProxyStream> local;
        bool revoked = false;
    };
    struct ClientStats {
        int active = 0;
        int64_t total = 0;
        std::chrono::system_clock::time_point lastSeen{};
    };

    BridgeServer() = default;
    void handle(std::unique_ptr<LinkStream> stream);
    std::shared_ptr<Proxied> admit(const std::shared_ptr<ProxyStream> &tunnel, const Address6 &remote,
                                   const std::optional<NodePublic> &owner);
    void release(const std::shared_ptr<Proxied> &p);
    void setError(const std::string &text);
    void handlerDone();
    // Takes keys that are no longer allowed out of the link, on a thread of
    // its own, after their streams' closing packets have gone out.
    void retire(std::vector<NodePublic> keys);

    int64_t m_id = 0;
    Server m_srv;
    std::string m_address;
    NodePublic m_public;
    uint16_t m_servePort = 0;
    uint16_t m_targetPort = 0;
    std::string m_targetSocket;
    std::shared_mutex m_life;
    // Orders the link's admission changes: a key allowed again while its
    // removal waited is never removed after it.
    std::mutex m_admission;

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::map<Address6, NodePublic> m_allowed;
    bool m_any = false;
    std::map<const ProxyStream *, std::shared_ptr<Proxied>> m_conns;
    std::map<KeyBytes, ClientStats> m_clients;
    int64_t m_total = 0;
    std::string m_lastError;
    bool m_closed = false;
    int m_handlers = 0; // stream handlers and retirements still running
    OwnedThreads m_retirements; // joined at close
    LogRateLimit m_refusalLog;
    // When each refused key was last logged: its client asks every second.
    std::map<KeyBytes, std::chrono::steady_clock::time_point> m_refusedKeys;
    void logRefusedKey(const NodePublic &key);
};

std::shared_ptr<BridgeServer> lookupServer(int64_t handle);
void registerServer(const std::shared_ptr<BridgeServer> &server);
void closeAllServers();

} // namespace gossway

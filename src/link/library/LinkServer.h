#pragma once

// The serving end of a link: one node key waiting in one relay region, which
// admits the clients whose keys are allowed (through the relay handshake)
// and hands each TCP flow to its own link address to the owner's handler.
// A packet filter lets through only the ports served.

#include "link/library/ConnInfo.h"
#include "link/library/DERPMapCache.h"
#include "link/library/EngineBackend.h"
#include "link/library/Netstack.h"
#include "link/library/PacketFilter.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gossway {

class Server {
public:
    // Configuration, set before Start.
    NodePrivate Key;              // all zero: a random key for this run
    gossway::PresharedKey PresharedKey; // all zero: a fresh one for this run
    bool DisablePresharedKey = false;
    std::function<void(std::string_view)> Logf;
    std::optional<DERPRegion> Region;
    int64_t RegionID = 0; // without Region: 0 automatic, else the region to take
    std::string DERPMapURL;
    std::shared_ptr<gossway::DERPMapCache> MapCache;
    std::vector<NodePublic> AllowedClients;
    bool AdmitAnyClient = false; // every key the relay vouches for, not only AllowedClients
    // A handler for a TCP flow to this port of the own link address, or none (refused).
    std::function<Netstack::StreamHandler(uint16_t port)> OnTCP;
    // Told of each handshake refused because the key is not admitted (on a
    // task of the backend; a stranger may ping often, so bound what it does).
    std::function<void(const NodePublic &key)> OnRefused;
    // TCP ports the filter lets in; none: all.
    std::optional<std::vector<PortRange>> ServedTCPPorts;

    Server() = default;
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    Result<void> Start();
    void Close();
    void AddAllowedClient(const NodePublic &key);
    void SetAdmitAnyClient(bool any);
    void RemoveAllowedClient(const NodePublic &key);

    std::shared_ptr<LocoBackend> backend() const { return m_lb; }
    // The filter as built for the current configuration.
    std::shared_ptr<const PacketFilter> buildFilter() const;

    // The relay receive hook (public for tests): true when consumed.
    bool onRelayPacket(int64_t region, const NodePublic &from, std::span<const uint8_t> packet);

private:
    Result<void> startLocked();

    std::mutex m_startMu;
    std::shared_ptr<LocoBackend> m_lb;
    bool m_closed = false;
};

} // namespace gossway

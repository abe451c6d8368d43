#pragma once

// A relay and a bridge server identity on this machine's loopback, for tests
// that take a session or the application through the real link inside one
// process: the relay's certificate is the one trusted root, and the
// identity's address names the relay.

#include "link/exports/gossway.h"
#include "link/library/ConnInfo.h"
#include "link/library/PrivateKey.h"
#include "link/library/RelayServer.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/TestCert.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gossway::test {

// A relay on 127.0.0.1 whose certificate is the one trusted root, and a
// bridge server identity whose address names it.
class LoopbackLink {
public:
    // False while this build's library has no tunnels.
    static bool available()
    {
        int port = 0;
        char *e = nullptr;
        gossway_forward_start("", "", 0, 1, &port, &e);
        const std::string message = e ? e : "";
        gossway_free(e);
        return message.find("not available in this build") == std::string::npos;
    }

    std::optional<std::string> start()
    {
        cert = test::makeTestCert(dir.path());
        setenv("SSL_CERT_FILE", cert.certFile.c_str(), 1);
        if (!startRelay())
            return "the relay did not start";
        identity = NewPrivateKey();
        identity.Public.Region = {region()};
        return std::nullopt;
    }
    ~LoopbackLink()
    {
        gossway_shutdown();
        relay.reset();
        unsetenv("SSL_CERT_FILE");
    }
    bool startRelay(uint16_t port = 0, uint16_t stunPort = 0)
    {
        RelayServerOptions o;
        o.key = relayKey;
        o.certificateChainFile = cert.certFile;
        o.privateKeyFile = cert.keyFile;
        o.listenAddress = "127.0.0.1";
        o.port = port;
        o.stunPort = stunPort;
        auto started = RelayServer::start(std::move(o));
        if (!started)
            return false;
        relay = std::move(*started);
        relayPort = relay->port();
        relayStunPort = relay->stunPort();
        return true;
    }
    DERPRegion region() const
    {
        DERPNode n;
        n.Name = "9a";
        n.RegionID = 9;
        n.HostName = "localhost";
        n.IPv4 = "127.0.0.1";
        n.DERPPort = relayPort;
        n.STUNPort = relayStunPort;
        DERPRegion r;
        r.RegionID = 9;
        r.RegionCode = "lab";
        r.Nodes.push_back(n);
        return r;
    }
    std::string address() const { return addrOf(identity.Public); }
    // A bridge server on link port 22 in front of `targetPort`.
    int64_t serve(const std::vector<NodePrivate> &allowed, int targetPort, std::string *error)
    {
        std::string list;
        for (const auto &k : allowed)
            list += publicOf(k).text() + ",";
        char *e = nullptr;
        const int64_t h = gossway_server_start(keyFileText(identity).c_str(), list.c_str(), 22, targetPort, 0, &e);
        *error = e ? e : "";
        gossway_free(e);
        return h;
    }

    test::TempDir dir;
    test::TestCert cert;
    NodePrivate relayKey = newNodePrivate();
    std::unique_ptr<RelayServer> relay;
    uint16_t relayPort = 0;
    uint16_t relayStunPort = 0;
    PrivateKey identity;
};

} // namespace gossway::test

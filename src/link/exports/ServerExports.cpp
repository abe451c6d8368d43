// Bridge servers of the C interface.
#include "link/exports/gossway.h"

#include "link/exports/ExportSupport.h"
#include "link/exports/Registry.h"
#include "link/library/BridgeServer.h"
#include "link/library/ClientTunnel.h"
#include "link/library/EngineBackend.h"
#include "link/library/LinkLog.h"

using namespace gossway::exports;

namespace gossway::exports {

void closeAllServers() { gossway::closeAllServers(); }

} // namespace gossway::exports

extern "C" {

char *gossway_server_genkey(int timeout_ms, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        const auto ctx = gossway::Context::background().withTimeout(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 20000));
        auto id = gossway::genServerIdentity(ctx);
        if (!id) {
            setError(err, id.error().message);
            return nullptr;
        }
        auto info = gossway::identityInfo(*id);
        if (!info) {
            setError(err, info.error().message);
            return nullptr;
        }
        gossway::eventf(0, "created server identity %s (relay region %lld)",
                        gossway::keyShort(gossway::publicOf(id->Private).bytes).c_str(),
                        static_cast<long long>(info->RegionID));
        return jsonOut(gossway::toJson(*info));
    });
}

int64_t gossway_server_start(const char *identity, const char *allowed, int serve_port, int target_port, int timeout_ms,
                             char **err)
{
    return guarded<int64_t>(err, 0, [&]() -> int64_t {
        if (serve_port < 1 || serve_port > 65535 || target_port < 1 || target_port > 65535) {
            setError(err, "invalid port " + std::to_string(serve_port) + " \u2192 " + std::to_string(target_port));
            return 0;
        }
        auto id = gossway::parseServerIdentity(arg(identity));
        if (!id) {
            setError(err, id.error().message);
            return 0;
        }
        auto keys = gossway::parseAllowed(arg(allowed));
        if (!keys) {
            setError(err, keys.error().message);
            return 0;
        }
        const int64_t h = gossway::nextHandle();
        const auto ctx = gossway::Context::background().withTimeout(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 20000));
        auto server = gossway::BridgeServer::start(ctx, h, *id, *keys, static_cast<uint16_t>(serve_port),
                                                   static_cast<uint16_t>(target_port));
        if (!server) {
            setError(err, server.error().message);
            return 0;
        }
        gossway::registerServer(*server);
        gossway::eventf(h, "server %s listening; port %d \u2192 127.0.0.1:%d; %d client(s) allowed",
                        gossway::shortAddr((*server)->address()).c_str(), serve_port, target_port,
                        static_cast<int>(keys->size()));
        return h;
    });
}

int gossway_server_set_allowed(int64_t handle, const char *allowed, char **err)
{
    return guarded<int>(err, 0, [&] {
        auto server = gossway::lookupServer(handle);
        if (!server) {
            setError(err, "unknown server handle");
            return 0;
        }
        auto keys = gossway::parseAllowed(arg(allowed));
        if (!keys) {
            setError(err, keys.error().message);
            return 0;
        }
        server->setAllowed(*keys);
        gossway::eventf(handle, "%d client(s) allowed", static_cast<int>(keys->size()));
        return 1;
    });
}

char *gossway_server_status(int64_t handle)
{
    return guarded<char *>(nullptr, nullptr, [&]() -> char * {
        auto server = gossway::lookupServer(handle);
        return server ? jsonOut(gossway::toJson(server->snapshot())) : nullptr;
    });
}

void gossway_server_stop(int64_t handle)
{
    guarded<int>(nullptr, 0, [&] {
        if (auto server = gossway::lookupServer(handle))
            server->close();
        return 0;
    });
}

} // extern "C"

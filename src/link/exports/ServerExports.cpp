// Bridge servers of the C interface. Like tunnels, they wait for the overlay
// engine: starts fail cleanly after their argument checks.
#include "link/exports/gossway.h"

#include "link/exports/ExportSupport.h"
#include "link/exports/Registry.h"

using namespace gossway::exports;

namespace gossway::exports {

void closeAllServers() {}

} // namespace gossway::exports

extern "C" {

char *gossway_server_genkey(int, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        setError(err, "gossway bridge servers are not available in this build");
        return nullptr;
    });
}

int64_t gossway_server_start(const char *, const char *, int serve_port, int target_port, int, char **err)
{
    return guarded<int64_t>(err, 0, [&]() -> int64_t {
        if (serve_port < 1 || serve_port > 65535 || target_port < 1 || target_port > 65535) {
            setError(err, "invalid port " + std::to_string(serve_port) + " \u2192 " + std::to_string(target_port));
            return 0;
        }
        setError(err, "gossway bridge servers are not available in this build");
        return 0;
    });
}

int gossway_server_set_allowed(int64_t, const char *, char **err)
{
    return guarded<int>(err, 0, [&] {
        setError(err, "unknown server handle");
        return 0;
    });
}

char *gossway_server_status(int64_t) { return nullptr; }

void gossway_server_stop(int64_t) {}

} // extern "C"

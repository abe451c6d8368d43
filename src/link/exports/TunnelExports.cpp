// Client tunnels of the C interface. The overlay engine is not part of this
// build yet, so a start fails cleanly after its argument checks and the
// registry stays empty.
#include "link/exports/gossway.h"

#include "link/exports/ExportSupport.h"
#include "link/exports/Registry.h"

using namespace gossway::exports;

namespace gossway::exports {

void closeAllTunnels() {}

} // namespace gossway::exports

extern "C" {

int64_t gossway_forward_start(const char *, const char *, int remote_port, int, int *, char **err)
{
    return guarded<int64_t>(err, 0, [&]() -> int64_t {
        if (remote_port < 1 || remote_port > 65535) {
            setError(err, "invalid remote port " + std::to_string(remote_port));
            return 0;
        }
        setError(err, "gossway tunnels are not available in this build");
        return 0;
    });
}

char *gossway_forward_status(int64_t) { return nullptr; }

char *gossway_forward_ping(int64_t, int, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        setError(err, "unknown tunnel handle");
        return nullptr;
    });
}

void gossway_forward_stop(int64_t) {}

} // extern "C"

#pragma once

// The process-wide registries of live tunnels and bridge servers. They are
// empty until the overlay engine lands; the shutdown order is already theirs:
// every tunnel first, then every bridge server.

namespace gossway::exports {

void closeAllTunnels();
void closeAllServers();

} // namespace gossway::exports

#pragma once

// The process-wide registries of live tunnels and bridge servers live in the
// library (ClientTunnel.h, BridgeServer.h); shutdown closes every tunnel
// first, then every bridge server.

namespace gossway::exports {

void closeAllTunnels();
void closeAllServers();

} // namespace gossway::exports

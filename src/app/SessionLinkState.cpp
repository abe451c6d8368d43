#include "app/SessionLinkState.h"

namespace kestrow {

SessionLinkState SessionLinkState::from(const Facts &f)
{
    if (f.isReconnecting) {
        const int attempt = (!f.reconnectAttempt || *f.reconnectAttempt < 2) ? 1 : *f.reconnectAttempt;
        return reconnecting(attempt, kReconnectAttempts);
    }
    if (f.isConnecting)
        return connecting(f.statusMessage);
    if (f.isConnected)
        return connected();
    if (f.error)
        return disconnected(f.error);
    return disconnected(f.resolveFailure);
}

} // namespace kestrow

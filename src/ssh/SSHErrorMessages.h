#pragma once

#include "connections/MyMacContext.h"
#include "ssh/ConnectFailure.h"

#include <QString>
#include <optional>

namespace kestrow {

// The sentences the user sees when a connect attempt fails.
namespace SSHErrorMessages {

enum class LocalhostHint {
    remoteLoginOff, // the connection to this computer's own address was refused
    loginRejected,  // this computer refused the login
};

QString message(const ConnectFailure &failure);
// For this computer's own address ("127.0.0.1", "localhost", "::1", any case)
// a known failure explains Remote Login.
QString message(const ConnectFailure &failure, const QString &host);
QString myMacMessage(const ConnectFailure &failure, const MyMacContext &mac, bool viaTunnel);
std::optional<LocalhostHint> localhostHint(const ConnectFailure &failure);
bool isRelayUnreachable(const ConnectFailure &failure);
bool isLocalhost(const QString &host);
// The host logged us in, then stopped answering before quorl's check ended.
QString stalledAfterLogin();

} // namespace SSHErrorMessages
} // namespace kestrow

#pragma once

#include "core/Result.h"

#include <QString>

namespace kestrow {

// Why a session operation that needs a live connection could not run.
enum class SSHSessionError { notConnected = 320 };

inline Error sshSessionError(SSHSessionError e)
{
    switch (e) {
    case SSHSessionError::notConnected:
        break;
    }
    return Error(QStringLiteral("Not connected."), int(e));
}

} // namespace kestrow

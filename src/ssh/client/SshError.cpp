#include "ssh/client/SshError.h"

#include <cerrno>
#include <cstring>

namespace kestrow::ssh {

SshError SshError::io(int err)
{
    SshError e;
    e.kind = SshErrorKind::Io;
    e.sysErrno = err;
    e.message = QString::fromLocal8Bit(std::strerror(err));
    return e;
}

SshError SshError::commandFailed(int status)
{
    SshError e;
    e.kind = SshErrorKind::CommandFailed;
    e.exitStatus = status;
    e.message = QStringLiteral("The command exited with code %1.").arg(status);
    return e;
}

QString errnoName(int err)
{
    switch (err) {
    case ECONNREFUSED: return QStringLiteral("ECONNREFUSED");
    case ETIMEDOUT: return QStringLiteral("ETIMEDOUT");
    case EHOSTUNREACH: return QStringLiteral("EHOSTUNREACH");
    case ENETUNREACH: return QStringLiteral("ENETUNREACH");
    case ECONNRESET: return QStringLiteral("ECONNRESET");
    case ECONNABORTED: return QStringLiteral("ECONNABORTED");
    case EADDRNOTAVAIL: return QStringLiteral("EADDRNOTAVAIL");
    case EAFNOSUPPORT: return QStringLiteral("EAFNOSUPPORT");
    case EPIPE: return QStringLiteral("EPIPE");
    case EACCES: return QStringLiteral("EACCES");
    case EPERM: return QStringLiteral("EPERM");
    case ENOENT: return QStringLiteral("ENOENT");
    case EINTR: return QStringLiteral("EINTR");
    default: return QStringLiteral("errno %1").arg(err);
    }
}

} // namespace kestrow::ssh

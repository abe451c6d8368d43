#include "connections/ConnectionResolveError.h"

namespace kestrow {

QString ConnectionResolveError::message() const
{
    switch (kind) {
    case Kind::SavedConnectionMissing:
        return QStringLiteral("Its saved connection was deleted.");
    case Kind::PasswordMissing:
        return QStringLiteral("Its password is no longer stored.");
    case Kind::SSHKeyMissing:
        return QStringLiteral("Its SSH key was removed.");
    case Kind::GosswayKeyMissing:
        return QStringLiteral("Its Gossway key was removed.");
    case Kind::KeychainUnavailable:
        return keychainMessage;
    }
    return QString();
}

} // namespace kestrow

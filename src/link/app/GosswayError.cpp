#include "link/app/GosswayError.h"

namespace kestrow {

QString GosswayError::description() const
{
    switch (kind) {
    case Kind::bridge: return message;
    case Kind::unavailable: return QStringLiteral("Gossway is not available on this platform.");
    case Kind::invalidResponse: return QStringLiteral("Unexpected response from the Gossway bridge.");
    }
    return {};
}

} // namespace kestrow

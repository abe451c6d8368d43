#pragma once

#include <QString>
#include <optional>

namespace kestrow {

class UserDefaults;

// A server reached over the Gossway link that let a stranger in: anyone who
// reads its public DNS record can get a shell there. The session raises it;
// the session content shows it and clears it.
struct WideOpenWarning {
    QString host;                   // the name the user connected to
    QString address;                // the link address from the TXT record
    std::optional<QString> nodeKey; // the public form of the connection's own Gossway key

    bool operator==(const WideOpenWarning &) const = default;

    // The user-defaults key of the hosts whose warning the user silenced.
    static const QString kAcknowledgedKey;

    // The alert's message for this warning.
    QString message() const;
    static QString message(const QString &host, const std::optional<QString> &nodeKey);
    // Silences the warning for `host`: put first in the acknowledged list,
    // which is written only when the host is not in it yet.
    static void acknowledge(const QString &host, UserDefaults &defaults);
};

} // namespace kestrow

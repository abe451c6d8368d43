#pragma once

#include "connections/CloudMacRecord.h"

#include <QSet>
#include <QString>
#include <optional>

namespace kestrow {

// Whether this device can connect to one of the user's Macs now.
struct MyMacStatus {
    enum class Kind { ready, missing, serverOff, remoteLoginOff, needsKey, blocked, waiting };
    Kind kind = Kind::missing;
    QString username; // ready only

    static MyMacStatus evaluate(const std::optional<CloudMacRecord> &record, const std::optional<QString> &publicKey,
                                const QSet<QString> &blockedKeys);
    // The caption under the row.
    QString caption() const;

    bool operator==(const MyMacStatus &other) const
    {
        return kind == other.kind && (kind != Kind::ready || username == other.username);
    }
};

} // namespace kestrow

#pragma once

#include "connections/ConnectionResolveError.h"
#include "connections/SSHConnectionInfo.h"
#include "quorl/session/SessionRecord.h"

#include <QList>
#include <QUuid>
#include <expected>
#include <functional>
#include <optional>

namespace kestrow {

// What a window's restore step opens: one tab per stored record, in order,
// each with its connection or the reason it no longer resolves, and the one
// tab to make active and reconnect.
struct SessionRestorePlan {
    struct Entry {
        SessionRecord record;
        std::optional<SSHConnectionInfo> info;
        std::optional<QString> reason;
        bool operator==(const Entry &) const = default;
    };

    QList<Entry> entries;
    std::optional<QUuid> autoConnectId;

    bool operator==(const SessionRestorePlan &) const = default;

    using Resolver = std::function<std::expected<SSHConnectionInfo, ConnectionResolveError>(const QUuid &)>;
    static SessionRestorePlan make(const QList<SessionRecord> &records, const std::optional<QUuid> &lastActive,
                                   const Resolver &resolve);
};

} // namespace kestrow

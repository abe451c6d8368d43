#include "quorl/session/SessionRestorePlan.h"

namespace kestrow {

SessionRestorePlan SessionRestorePlan::make(const QList<SessionRecord> &records, const std::optional<QUuid> &lastActive,
                                            const Resolver &resolve)
{
    SessionRestorePlan plan;
    for (const SessionRecord &record : records) {
        auto resolved = resolve(record.savedConnectionId);
        if (resolved)
            plan.entries.append(Entry{record, std::move(*resolved), std::nullopt});
        else
            plan.entries.append(Entry{record, std::nullopt, resolved.error().message()});
    }
    if (lastActive) {
        for (const Entry &e : plan.entries)
            if (e.record.id == *lastActive) {
                plan.autoConnectId = *lastActive;
                break;
            }
    }
    return plan;
}

} // namespace kestrow

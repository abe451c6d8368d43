#include "connect/ListServices.h"

#include "connections/SavedConnectionsManager.h"
#include "link/app/MyMacKeys.h"

namespace kestrow {

QString StandInServerMode::summary(bool syncEnabled) const
{
    return syncEnabled ? QStringLiteral("Off") : QStringLiteral("Needs Sync with My Computers");
}

int StandInServerMode::statusLevel(bool syncEnabled) const
{
    return syncEnabled ? 0 : 1;
}

MyMacNext StandInMyMacConnector::next(const MyMacRow &row, SavedConnectionsManager &)
{
    if (row.saved)
        return {MyMacNext::Ask{*row.saved}};
    if (row.record)
        return {MyMacNext::Ask{myMacEntry(*row.record, defaultKey ? defaultKey() : std::nullopt)}};
    return {MyMacNext::Failed{QStringLiteral("This computer is no longer in Sync.")}};
}

void StandInMyMacConnector::forget(const MyMacRow &row, SavedConnectionsManager &store)
{
    if (row.saved)
        (void)store.remove(row.saved->id);
}

} // namespace kestrow

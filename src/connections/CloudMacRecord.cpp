#include "connections/CloudMacRecord.h"

namespace kestrow {

namespace {
CloudMacLookup &lookupSlot()
{
    static CloudMacLookup slot;
    return slot;
}
} // namespace

std::optional<CloudMacRecord> cloudMacRecord(const QUuid &id)
{
    const CloudMacLookup &lookup = lookupSlot();
    return lookup ? lookup(id) : std::nullopt;
}

void setCloudMacLookup(CloudMacLookup lookup)
{
    lookupSlot() = std::move(lookup);
}

} // namespace kestrow

#include "connections/MyMacContext.h"

#include "connections/CloudMacRecord.h"
#include "connections/SavedConnection.h"

namespace kestrow {

MyMacContext makeMyMacContext(const SavedConnection &entry, const std::optional<CloudMacRecord> &record,
                              const std::optional<QString> &gosswayPublicKey)
{
    MyMacContext context;
    context.serverId = entry.cloudServerId.value_or(QUuid());
    context.keyBlocked = gosswayPublicKey && isBlockedLinkKey(*gosswayPublicKey);
    context.linkPublicKey = gosswayPublicKey;
    if (!record) {
        context.name = entry.name;
        context.username = entry.username;
        context.keyAllowed = true;
        return context;
    }
    context.name = record->name;
    context.username = record->username;
    context.keyAllowed = gosswayPublicKey && record->allowed.contains(*gosswayPublicKey);
    if (record->screenSharing && record->rustDeskPassword && !record->rustDeskPassword->isEmpty()) {
        context.screenSharing = true;
        context.rustDeskPort = record->rustDeskPort;
        context.rustDeskPassword = record->rustDeskPassword;
    }
    context.quorlPath = record->quorlPath;
    return context;
}

bool isLinkKeyBlocked(const MyMacContext &mac)
{
    return mac.keyBlocked || (mac.linkPublicKey && isBlockedLinkKey(*mac.linkPublicKey));
}

} // namespace kestrow

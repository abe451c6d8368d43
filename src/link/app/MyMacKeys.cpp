#include "link/app/MyMacKeys.h"

#include "connections/KeychainStore.h"

namespace kestrow {

namespace {

bool hasPrivatePart(const GosswayKey &key)
{
    auto stored = keychainRead(KeychainAccount::gosswayKeyPrivate(key.id));
    return stored && stored->has_value();
}

} // namespace

std::optional<GosswayKey> pickMyMacKey(const std::optional<SavedConnection> &saved, const QList<GosswayKey> &keys)
{
    if (saved && saved->gosswayKeyId) {
        for (const GosswayKey &key : keys)
            if (key.id == *saved->gosswayKeyId && hasPrivatePart(key))
                return key;
    }
    std::optional<GosswayKey> first;
    for (const GosswayKey &key : keys) {
        if (!hasPrivatePart(key))
            continue;
        if (key.isDefault)
            return key;
        if (!first)
            first = key;
    }
    return first;
}

SavedConnection myMacEntry(const CloudMacRecord &record, const std::optional<GosswayKey> &key)
{
    SavedConnection entry;
    entry.id = QUuid::createUuid();
    entry.name = record.name;
    entry.host = record.address;
    entry.port = record.port;
    entry.username = record.username;
    entry.authType = SavedConnection::AuthType::Password;
    entry.keyId = std::nullopt;
    entry.lastUsed = std::nullopt;
    entry.transport = SavedConnection::Transport::Gossway;
    entry.gosswayKeyId = key ? std::optional<QUuid>(key->id) : std::nullopt;
    entry.notifyEnabled = true;
    entry.isLocalhost = false;
    entry.cloudServerId = record.id;
    entry.agentForwarding = false;
    entry.agentAskBeforeSigning = true;
    entry.agentSource = AgentSource::App;
    return entry;
}

} // namespace kestrow

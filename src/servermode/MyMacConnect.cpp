#include "servermode/MyMacConnect.h"

#include "connections/SavedConnectionsManager.h"
#include "link/app/GosswayKeyManager.h"
#include "link/app/MyMacKeys.h"
#include "sync/CloudSync.h"

namespace kestrow {

MyMacConnect::MyMacConnect(GosswayKeyManager *keys, CloudSync *cloud)
    : m_keys(keys)
    , m_cloud(cloud)
{
}

GosswayKeyManager &MyMacConnect::keys() const
{
    return m_keys ? *m_keys : GosswayKeyManager::shared();
}

CloudSync &MyMacConnect::cloud() const
{
    return m_cloud ? *m_cloud : CloudSync::shared();
}

MyMacNext MyMacConnect::next(const MyMacRow &row, SavedConnectionsManager &store)
{
    std::optional<GosswayKey> key = pickMyMacKey(row.saved, keys().keys());
    if (!key) {
        auto made = keys().generateKey(QString());
        if (!made)
            return {MyMacNext::Failed{made.error().description()}};
        key = *made;
        // The user's computers in Server Mode admit the new key once it is shared.
        if (auto held = cloud().keysWithPrivatePart(keys().keys()))
            cloud().setLocalKeys(*held);
    }
    if (!row.saved) {
        if (!row.record)
            return {MyMacNext::Failed{QStringLiteral("This computer is no longer in Sync.")}};
        return {MyMacNext::Ask{myMacEntry(*row.record, key)}};
    }
    SavedConnection entry = *row.saved;
    if (entry.gosswayKeyId != key->id) {
        entry.gosswayKeyId = key->id;
        (void)store.update(entry);
    }
    auto info = store.resolveConnection(entry);
    if (!info)
        return {MyMacNext::Ask{entry}};
    store.markUsed(entry.id);
    return {MyMacNext::Connect{*info, entry}};
}

void MyMacConnect::forget(const MyMacRow &row, SavedConnectionsManager &store)
{
    if (row.saved)
        (void)store.remove(row.saved->id);
    if (!row.record)
        return;
    cloud().store().removeObject(cloudMacStoreKey(row.id));
    cloud().store().synchronize();
    cloud().reloadSnapshot();
}

} // namespace kestrow

#pragma once

#include "connect/ListServices.h"

namespace kestrow {

class CloudSync;
class GosswayKeyManager;

// Opening one of the user's other computers from the connection list: picks
// (or makes and shares) this device's Gossway key, keeps the saved
// connection's key current and resolves it; forgetting a row drops its saved
// connection and the computer's shared record.
class MyMacConnect : public MyMacConnector {
public:
    // None: the shared key manager and sync controller.
    explicit MyMacConnect(GosswayKeyManager *keys = nullptr, CloudSync *cloud = nullptr);

    MyMacNext next(const MyMacRow &row, SavedConnectionsManager &store) override;
    void forget(const MyMacRow &row, SavedConnectionsManager &store) override;

private:
    GosswayKeyManager &keys() const;
    CloudSync &cloud() const;

    GosswayKeyManager *m_keys = nullptr;
    CloudSync *m_cloud = nullptr;
};

} // namespace kestrow

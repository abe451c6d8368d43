#pragma once

#include "connections/CloudMacRecord.h"
#include "connections/SavedConnection.h"
#include "link/app/GosswayKey.h"

#include <QList>
#include <optional>

namespace kestrow {

// The Gossway key this device uses for one of the user's Macs: the saved
// connection's key while its private part is in the keychain, else the first
// default key with one, else the first key with one. A key whose private part
// has gone is never picked.
std::optional<GosswayKey> pickMyMacKey(const std::optional<SavedConnection> &saved, const QList<GosswayKey> &keys);

// The saved connection made the first time the user opens one of their Macs
// (stores nothing).
SavedConnection myMacEntry(const CloudMacRecord &record, const std::optional<GosswayKey> &key);

} // namespace kestrow

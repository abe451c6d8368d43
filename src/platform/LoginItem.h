#pragma once

#include "core/Result.h"

#include <QString>
#include <QStringList>

namespace kestrow {

// Whether Kestrow opens when the user logs in: an XDG autostart entry.
namespace LoginItem {
enum class Status { notRegistered, enabled };
Status status();
// The value of a desktop entry's Exec key that runs `arguments` as they are.
QString execValue(const QStringList &arguments);
// Writes (atomically, after sweeping what a killed write of it left) or
// removes "$XDG_CONFIG_HOME/autostart/kestrow.desktop".
Result<> setOpenAtLogin(bool on);
} // namespace LoginItem

} // namespace kestrow

#pragma once

#include <QString>
#include <memory>

// Keeping the computer awake through the freedesktop services: logind's idle
// inhibitor and the desktop's screen saver. Each hold ends when the last
// reference to it is dropped.
namespace kestrow::KeepAwake {

// Blocks idle actions (suspend) while held; on a system without logind it
// holds nothing.
std::shared_ptr<void> inhibitIdle(const QString &why);
// Also keeps the screen saver off (and the screen unlocked) while held.
std::shared_ptr<void> inhibitScreenSaver(const QString &why);
// Tells the screen saver the user is active, as input would.
void declareUserActivity();

} // namespace kestrow::KeepAwake

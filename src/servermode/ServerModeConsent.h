#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace kestrow {

class UserDefaults;

// X11 asks nobody before a program records the screen or sends input, so
// Server Mode keeps a consent of its own for viewers' mouse and keyboard:
// the user grants it with "Allow…" in the panel. Without it viewers only
// watch. Stored in the user defaults ("macServerControlConsent").
namespace ServerModeConsent {

bool controlAllowed(const std::shared_ptr<UserDefaults> &defaults = {});
void setControlAllowed(bool allowed, const std::shared_ptr<UserDefaults> &defaults = {});
// Asks the user (a window-modal question, never a nested event loop) and
// stores a yes; `answered` runs after either answer.
void ask(std::function<void()> answered = {}, QWidget *parent = nullptr);

} // namespace ServerModeConsent

} // namespace kestrow

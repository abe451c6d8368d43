#pragma once

#include <QString>
#include <optional>

namespace kestrow {

// The window chrome that follows a window's first session tab: its title and
// which toolbar items it shows. Pure, so it tests without a window.
namespace SessionWindowChrome {

// `base` is the saved connection's name when known, else the tab's title; a
// named quorl session other than "default" follows after " · ".
QString windowTitle(const std::optional<QString> &savedName, const QString &tabTitle,
                    const std::optional<QString> &quorlSessionName);

struct Toolbar {
    bool remoteDesktop = false;
    bool mouse = false;
    bool disconnect = true;
    bool operator==(const Toolbar &) const = default;
};
// The remote-desktop toggle needs screen sharing; both toggles belong to a
// plain session (no quorl session and no quorl entry screen).
Toolbar toolbar(bool screenSharingAvailable, bool hasQuorl, bool hasQuorlEntry);

} // namespace SessionWindowChrome
} // namespace kestrow

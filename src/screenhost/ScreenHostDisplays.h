#pragma once

#include "platform/ScreenDisplay.h"
#include "remotedesktop/Messages.h"

#include <vector>

namespace kestrow {

// How each display is described to viewers, in list order: its bounds in
// root pixels, its name or "Display n", online, cursor not embedded, scale 1.
std::vector<RustDesk::DisplayInfo> screenDisplayInfos(const std::vector<ScreenDisplay> &displays);

} // namespace kestrow

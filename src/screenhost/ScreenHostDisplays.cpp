#include "screenhost/ScreenHostDisplays.h"

#include <cmath>

namespace kestrow {

std::vector<RustDesk::DisplayInfo> screenDisplayInfos(const std::vector<ScreenDisplay> &displays)
{
    std::vector<RustDesk::DisplayInfo> out;
    int i = 0;
    for (const auto &d : displays) {
        RustDesk::DisplayInfo info;
        info.x = int32_t(std::round(d.bounds.x()));
        info.y = int32_t(std::round(d.bounds.y()));
        info.width = int32_t(std::round(d.bounds.width()));
        info.height = int32_t(std::round(d.bounds.height()));
        info.name = d.name.isEmpty() ? QStringLiteral("Display %1").arg(i + 1) : d.name;
        info.online = true;
        info.cursorEmbedded = false;
        info.scale = 1.0;
        out.push_back(info);
        ++i;
    }
    return out;
}

} // namespace kestrow

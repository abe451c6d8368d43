#include "app/SessionWindowChrome.h"

namespace kestrow::SessionWindowChrome {

QString windowTitle(const std::optional<QString> &savedName, const QString &tabTitle,
                    const std::optional<QString> &quorlSessionName)
{
    const QString base = savedName ? *savedName : tabTitle;
    if (quorlSessionName && *quorlSessionName != QLatin1String("default"))
        return base + QStringLiteral(" · ") + *quorlSessionName;
    return base;
}

Toolbar toolbar(bool screenSharingAvailable, bool hasQuorl, bool hasQuorlEntry)
{
    const bool plain = !hasQuorl && !hasQuorlEntry;
    return {screenSharingAvailable && plain, plain, true};
}

} // namespace kestrow::SessionWindowChrome

#include "connections/BundleInfo.h"

#include "core/BuildInfo.h"

namespace kestrow {

namespace {
QString orFallback(const char *value, const char *fallback)
{
    const QString text = QString::fromUtf8(value);
    return text.isEmpty() ? QString::fromUtf8(fallback) : text;
}
} // namespace

QString appShortVersion()
{
    return orFallback(BuildInfo::kShortVersion, "?");
}

QString appBuildNumber()
{
    return orFallback(BuildInfo::kBuildNumber, "?");
}

QString appBundleName()
{
    return orFallback(BuildInfo::kBundleName, "Kestrow");
}

std::optional<QString> appCopyright()
{
    const QString text = QString::fromUtf8(BuildInfo::kCopyright);
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace kestrow

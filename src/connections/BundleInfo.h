#pragma once

#include <QString>
#include <optional>

namespace kestrow {

// The application's identity as fixed at build time; safe from any thread.
QString appShortVersion();             // "?" when not set
QString appBuildNumber();              // "?" when not set
QString appBundleName();               // "Kestrow" when not set
std::optional<QString> appCopyright(); // none when not set

} // namespace kestrow

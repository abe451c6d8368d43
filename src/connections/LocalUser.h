#pragma once

#include <QString>
#include <optional>

namespace kestrow {

// The login name of the user running this process (passwd entry, then $USER).
QString currentLoginName();

// The built-in quorl: <install prefix>/libexec/kestrow/quorl when that file
// exists and is executable, else none.
std::optional<QString> defaultBundledQuorlPath();

} // namespace kestrow

#pragma once

#include "core/Result.h"

#include <QString>

namespace kestrow::Paths {

// Folders of the application, created 0700 on first use.
QString configDir(); // $XDG_CONFIG_HOME/Kestrow
QString dataDir();   // $XDG_DATA_HOME/Kestrow
QString cacheDir();  // $XDG_CACHE_HOME/Kestrow

// $XDG_RUNTIME_DIR; when it is unset, "<fallbackBase>/kestrow-<uid>", made
// for us and refused unless `checkPrivateFolder` passes it, since anyone may
// have made that name first in a shared folder. Tests pick their own base.
Result<QString> runtimeDir(const QString &fallbackBase = QStringLiteral("/tmp"));

// Creates the folder and its missing parents, each new one with mode 0700;
// folders that exist already are left as they are. Fails when the folder
// can't be made or something other than a folder stands there.
Result<> makePrivateFolder(const QString &path);

// The folder itself (not a link to one) exists, belongs to this user and is
// closed to everyone else, so nobody else can plant or swap what it holds.
Result<> checkPrivateFolder(const QString &path);

} // namespace kestrow::Paths

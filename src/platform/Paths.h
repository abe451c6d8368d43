#pragma once

#include <QString>

namespace kestrow::Paths {

// Folders of the application, created 0700 on first use.
QString configDir();  // $XDG_CONFIG_HOME/Kestrow
QString dataDir();    // $XDG_DATA_HOME/Kestrow
QString cacheDir();   // $XDG_CACHE_HOME/Kestrow
QString runtimeDir(); // $XDG_RUNTIME_DIR (or a private folder under /tmp)

// Creates the folder (and its parents) with mode 0700 when missing.
bool ensurePrivateDir(const QString &path);

} // namespace kestrow::Paths

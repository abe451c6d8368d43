#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QString>

namespace kestrow::AtomicFile {

// Writes the bytes to a temporary file beside `path`, syncs it, renames it
// over `path` and syncs the folder, so a reader sees the old or the new
// content, never a mix, and a crash keeps one of them whole. The one way the
// application writes a file in place; the link library, which has no Qt, has
// its own in DERPMapCache.cpp.
Result<> write(const QString &path, const QByteArray &bytes, int mode = 0600);

// Removes the temporary files that writes of `path` left when the process was
// killed mid-write: regular files of this user named after `path`, last
// changed at least `minimumAge` seconds ago. Only a caller that knows no write
// of `path` is under way passes 0.
void removeLeftovers(const QString &path, int minimumAge = 0);

} // namespace kestrow::AtomicFile

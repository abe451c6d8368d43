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

} // namespace kestrow::AtomicFile

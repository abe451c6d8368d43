#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QString>

namespace kestrow::AtomicFile {

// Writes the bytes to a temporary file beside `path`, syncs it and renames it
// over `path`, so a reader sees the old or the new content, never a mix.
Result<> write(const QString &path, const QByteArray &bytes, int mode = 0600);

} // namespace kestrow::AtomicFile

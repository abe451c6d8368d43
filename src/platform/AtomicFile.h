#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QString>
#include <chrono>

namespace kestrow::AtomicFile {

// Writes the bytes to a temporary file beside `path`, syncs it, renames it
// over `path` and syncs the folder, so a reader sees the old or the new
// content, never a mix, and a crash keeps one of them whole. The one way the
// application writes a file in place; the link library, which has no Qt, has
// its own in DERPMapCache.cpp, with its own sweep of leftovers.
Result<> write(const QString &path, const QByteArray &bytes, int mode = 0600);

// How long a temporary file may stand unchanged before a store that cannot
// rule out a write under way (another process on the same files) takes it
// for one a killed writer left. A write takes milliseconds.
inline constexpr std::chrono::seconds kAbandonedAfter{60};

// Removes the temporary files that writes into `folder` left when a process
// was killed mid-write: regular files of this user named "<target>.tmp-<hex>"
// whose target name matches the wildcard `targets` ("defaults.json", "v1.*"),
// unchanged for at least `minimumAge`. Only a caller that knows no write of
// those targets is under way passes zero.
void removeLeftovers(const QString &folder, const QString &targets,
                     std::chrono::seconds minimumAge = kAbandonedAfter);

} // namespace kestrow::AtomicFile

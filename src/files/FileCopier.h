#pragma once

#include "files/FileRecords.h"

#include <QCoroTask>
#include <expected>

namespace kestrow::files::FileCopier {

enum class Failure { unreadable, unsupported };

// Puts a fetched file on the system clipboard from its local copy: text-like
// kinds as text (invalid UTF-8 replaced), images as their bytes under their
// type plus a PNG rendition, PDF and binary files refused. The file is read on
// the thread pool; the clipboard is written on the main thread, and left as it
// was on failure. No size limit here (the view applies one).
QCoro::Task<std::expected<void, Failure>> copy(FetchedFile file);

} // namespace kestrow::files::FileCopier

// git diff output from a host as a document, and the file-kind test of fetched bytes.
#include "files/HostReplies.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto doc = kestrow::files::diffDocument(QStringLiteral("f"), bytes);
    if (doc.truncated != (bytes.size() >= kestrow::files::kDiffHeadCount))
        __builtin_trap();
    (void)kestrow::files::detectFileKind(QStringLiteral("/x/file"), bytes);
    return 0;
}

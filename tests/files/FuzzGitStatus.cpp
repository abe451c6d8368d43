// git's porcelain v2 NUL status output from a host, and the locate reply.
#include "files/HostReplies.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const auto files = kestrow::files::parseGitStatus(bytes, (data[0] & 1) != 0);
    for (const auto &f : files)
        if (f.path.isEmpty() && f.kind == kestrow::files::ChangedFile::Kind::untracked)
            __builtin_trap();
    (void)kestrow::files::parseLocateReply(QString::fromUtf8(bytes));
    return 0;
}

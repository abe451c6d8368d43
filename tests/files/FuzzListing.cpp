// find's typed NUL listing from a host: parsed, cut or not, then built into a tree.
#include "files/HostReplies.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const auto listing = kestrow::files::parseListing(bytes, (data[0] & 1) != 0);
    const auto tree = kestrow::files::buildDirectoryTree(listing.entries, listing.cut);
    int counted = 0;
    for (const auto &n : tree.roots)
        counted += 1 + n.descendantCount;
    if (counted > tree.total)
        __builtin_trap();
    return 0;
}

// Fuzzes the cursor path: a cursor message's size and zstd colours, as a
// peer sends them, become a shape of exactly that size or nothing.
#include "remotedesktop/Pointer.h"

#include <cstdint>
#include <cstdlib>

using namespace kestrow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    RustDesk::CursorData c;
    // Sides from -8 to 1015, so both refused and accepted sizes occur.
    c.width = int32_t((data[0] | (data[1] & 3) << 8)) - 8;
    c.height = int32_t((data[2] | (data[3] & 3) << 8)) - 8;
    c.colors = QByteArray(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4));
    auto shape = remoteCursorFromData(c);
    if (shape && (shape->image.width() != c.width || shape->image.height() != c.height))
        abort();
    auto raw = decompressCursorColors(c.colors, int64_t(c.width) * 4);
    if (raw && raw->size() != qsizetype(c.width) * 4)
        abort();
    return 0;
}

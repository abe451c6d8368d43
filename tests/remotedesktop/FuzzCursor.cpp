// Fuzzes the cursor path: a cursor message's size and zstd colours, as a
// peer sends them, become a shape of exactly that size or nothing. The
// colours are the input itself, or the input compressed by zstd and then
// cut or lengthened, so that frames both well formed and off by a little
// reach the size checks.
#include "remotedesktop/Pointer.h"

#include <zstd.h>

#include <cstdint>
#include <cstdlib>

using namespace kestrow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    RustDesk::CursorData c;
    // Sides from -8 to 1015, so both refused and accepted sizes occur.
    c.width = int32_t((data[0] | (data[1] & 3) << 8)) - 8;
    c.height = int32_t((data[2] | (data[3] & 3) << 8)) - 8;
    const uint8_t mode = data[4];
    QByteArray rest(reinterpret_cast<const char *>(data + 5), qsizetype(size - 5));
    if (mode % 4 == 0) {
        c.colors = rest;
    } else {
        // The rest as pixels, repeated to the declared size when that is small.
        QByteArray pixels = rest;
        int64_t want = int64_t(c.width) * c.height * 4;
        if (want > 0 && want <= 64 * 1024 && !rest.isEmpty())
            while (pixels.size() < want)
                pixels += rest;
        if (want > 0 && want <= pixels.size())
            pixels.truncate(qsizetype(want));
        QByteArray z(qsizetype(ZSTD_compressBound(size_t(pixels.size()))), Qt::Uninitialized);
        size_t n = ZSTD_compress(z.data(), size_t(z.size()), pixels.constData(), size_t(pixels.size()), 1);
        if (ZSTD_isError(n))
            return 0;
        z.resize(qsizetype(n));
        if (mode % 4 == 2 && !z.isEmpty())
            z.chop(1 + mode / 4 % 8);
        else if (mode % 4 == 3)
            z += z.left(mode / 4 % 16);
        c.colors = z;
    }
    auto shape = remoteCursorFromData(c);
    if (shape && (shape->image.width() != c.width || shape->image.height() != c.height))
        abort();
    auto raw = decompressCursorColors(c.colors, int64_t(c.width) * 4);
    if (raw && raw->size() != qsizetype(c.width) * 4)
        abort();
    return 0;
}

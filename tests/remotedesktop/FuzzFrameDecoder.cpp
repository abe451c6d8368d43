// Fuzzes the frame decoder: the input arrives in chunks of varying size and
// must give the same frames (or the same refusal) as when it arrives at once,
// none longer than the limit.
#include "remotedesktop/Wire.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace kestrow::RustDesk;

namespace {

struct Outcome {
    std::vector<QByteArray> frames;
    std::optional<qint64> refused;
};

template <class Feed>
Outcome run(Feed feed)
{
    constexpr qint64 kLimit = 4096;
    FrameDecoder d(kLimit);
    Outcome o;
    feed([&](const char *p, qsizetype n) {
        if (o.refused)
            return;
        d.append(p, n);
        for (;;) {
            auto r = d.next();
            if (!r) {
                o.refused = r.error().length;
                if (r.error().length <= kLimit)
                    abort();
                return;
            }
            if (!r->has_value())
                return;
            if ((*r)->size() > kLimit)
                abort();
            o.frames.push_back(std::move(**r));
        }
    });
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint32_t seed = data[0] | 1u;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    qsizetype n = qsizetype(size - 1);
    Outcome whole = run([&](auto push) { push(bytes, n); });
    Outcome pieces = run([&](auto push) {
        qsizetype at = 0;
        while (at < n) {
            seed = seed * 1103515245u + 12345u;
            qsizetype len = std::min<qsizetype>(n - at, 1 + (seed >> 16) % 37);
            push(bytes + at, len);
            at += len;
        }
    });
    if (whole.frames != pieces.frames || whole.refused != pieces.refused)
        abort();
    return 0;
}

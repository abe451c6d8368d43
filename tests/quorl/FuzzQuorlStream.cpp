// Fuzzes the pane stream's line cutting and line reading: cutting the input
// at input-chosen places must give the same lines as cutting it whole, each
// line must read the same through the fast reader and Qt's JSON reader, and
// strict base64 must agree with Qt's decoder.
#include "quorl/QuorlStreamProtocol.h"

#include <QList>
#include <cstdint>
#include <cstdlib>

using namespace kestrow;

namespace {
QList<QByteArray> cut(const QList<QByteArrayView> &chunks)
{
    QuorlLineCutter cutter;
    QList<QByteArray> lines;
    for (QByteArrayView c : chunks)
        cutter.feed(c, [&](QByteArrayView line) { lines.append(line.toByteArray()); });
    return lines;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the chunk sizes of the replay.
    const unsigned step = data[0] % 17 + 1;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    QList<QByteArrayView> chunks;
    for (qsizetype i = 0; i < input.size(); i += step + (i % 3))
        chunks.append(input.sliced(i, std::min<qsizetype>(step + (i % 3), input.size() - i)));
    const QList<QByteArray> whole = cut({input});
    if (cut(chunks) != whole)
        abort();
    for (const QByteArray &line : whole) {
        if (line.contains('\n') || line.isEmpty())
            abort();
        const QuorlStreamEvent e = readStreamLine(line);
        if (e.kind != QuorlStreamEvent::Kind::frame && !e.bytes.isEmpty())
            abort();
        // The fast reader must read every line as the general one does.
        const QuorlStreamEvent q = readStreamLineWithQt(line);
        if (e.kind != q.kind || e.bytes != q.bytes || e.full != q.full || e.reason != q.reason)
            abort();
    }
    if (auto strict = decodeBase64Strict(input)) {
        auto qt = QByteArray::fromBase64Encoding(input.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
        if (!qt || *qt != *strict)
            abort();
    }
    return 0;
}

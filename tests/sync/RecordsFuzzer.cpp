// Feeds arbitrary bytes to the readers of the three shared records. Whatever
// reads must write out again and read back as the same record.
#include "sync/CloudRecords.h"

#include <cstdlib>

namespace {

template <class R>
void roundTrip(const QByteArray &bytes)
{
    const auto record = kestrow::decodeCloudRecord<R>(bytes);
    if (!record)
        return;
    const auto text = kestrow::encodeCloudRecord(*record);
    if (!text)
        std::abort();
    const auto again = kestrow::decodeCloudRecord<R>(*text);
    if (!again || !(*again == *record))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    roundTrip<kestrow::CloudKeyRecord>(bytes);
    roundTrip<kestrow::CloudMacRecord>(bytes);
    roundTrip<kestrow::CloudBlockRecord>(bytes);
    return 0;
}

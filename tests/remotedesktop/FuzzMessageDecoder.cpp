// Fuzzes the message decoder: any bytes decode or fail without harm, and a
// decoded message's encoding decodes to a message with the same encoding.
#include "remotedesktop/Messages.h"

#include <cstdint>
#include <cstdlib>

using namespace kestrow::RustDesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto m = Message::decode(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!m)
        return 0;
    QByteArray once = m->encode();
    auto again = Message::decode(once);
    if (!again)
        abort();
    if (again->encode() != once)
        abort();
    return 0;
}

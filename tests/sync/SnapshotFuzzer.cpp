// Feeds arbitrary store contents to the snapshot reader: each line of the
// input is one entry, its store key before the first tab and its text after.
// Every record kept must sit under the store key it would be written under.
#include "sync/CloudRecords.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QMap<QString, QString> entries;
    for (const QString &line : input.split(u'\n')) {
        const qsizetype tab = line.indexOf(u'\t');
        if (tab > 0)
            entries.insert(line.left(tab), line.mid(tab + 1));
    }
    const kestrow::CloudSnapshot snapshot = kestrow::CloudSnapshot::parse(entries);
    for (const auto &key : snapshot.keys)
        if (!entries.contains(kestrow::cloudKeyStoreKey(key.id)) || !kestrow::isValidNodeKey(key.publicKey))
            std::abort();
    for (const auto &mac : snapshot.macs)
        if (!entries.contains(kestrow::cloudMacStoreKey(mac.id)) || mac.address.isEmpty())
            std::abort();
    for (const auto &block : snapshot.blocks)
        if (!entries.contains(kestrow::cloudBlockStoreKey(block.publicKey).value_or(QString())))
            std::abort();
    return 0;
}

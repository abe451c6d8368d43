#include "link/app/MyMacRow.h"

#include <QSet>

namespace kestrow {

QList<MyMacRow> MyMacRow::rows(const QList<CloudMacRecord> &records, const QList<SavedConnection> &saved)
{
    QList<SavedConnection> linked;
    for (const SavedConnection &entry : saved)
        if (entry.cloudServerId)
            linked.append(entry);

    QList<MyMacRow> out;
    QSet<QUuid> seen;
    for (const CloudMacRecord &record : records) {
        std::optional<SavedConnection> match;
        for (const SavedConnection &entry : linked) {
            if (*entry.cloudServerId == record.id) {
                match = entry;
                break;
            }
        }
        out.append(MyMacRow{record.id, record, match});
        seen.insert(record.id);
    }
    for (const SavedConnection &entry : linked) {
        if (seen.contains(*entry.cloudServerId))
            continue;
        seen.insert(*entry.cloudServerId);
        out.append(MyMacRow{*entry.cloudServerId, std::nullopt, entry});
    }
    return out;
}

} // namespace kestrow

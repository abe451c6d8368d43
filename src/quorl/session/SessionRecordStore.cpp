#include "quorl/session/SessionRecordStore.h"

#include "platform/UserDefaults.h"

#include <QJsonArray>

namespace kestrow {

const QString SessionRecordStore::kRecordsKey = QStringLiteral("sessionRecords");
const QString SessionRecordStore::kLastActiveKey = QStringLiteral("lastActiveSessionId");

SessionRecordStore::SessionRecordStore(std::shared_ptr<UserDefaults> defaults) : m_defaults(std::move(defaults)) {}

void SessionRecordStore::saveSessionRecords(const QList<SessionRecord> &records)
{
    QJsonArray array;
    for (const SessionRecord &r : records)
        array.append(r.toJson());
    m_defaults->setValue(kRecordsKey, array);
}

void SessionRecordStore::saveLastActiveSessionId(const std::optional<QUuid> &id)
{
    if (id)
        m_defaults->setValue(kLastActiveKey, SessionRecord::uuidText(*id));
    else
        m_defaults->remove(kLastActiveKey);
}

QList<SessionRecord> SessionRecordStore::loadSessionRecords() const
{
    const QJsonValue stored = m_defaults->value(kRecordsKey);
    if (!stored.isArray())
        return {};
    QList<SessionRecord> out;
    for (const QJsonValue &element : stored.toArray())
        if (auto record = SessionRecord::fromJson(element))
            out.append(std::move(*record));
    return out;
}

std::optional<QUuid> SessionRecordStore::loadLastActiveSessionId() const
{
    const auto text = m_defaults->stringValue(kLastActiveKey);
    if (!text)
        return std::nullopt;
    const QUuid id = QUuid::fromString(*text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

void SessionRecordStore::clearSessionRecords()
{
    m_defaults->remove(kRecordsKey);
    m_defaults->remove(kLastActiveKey);
}

} // namespace kestrow

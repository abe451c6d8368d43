#include "platform/CloudKeyValueStore.h"

namespace kestrow {

void InMemoryKeyValueStore::setString(const std::optional<QString> &value, const QString &key)
{
    m_calls.append(QStringLiteral("set ") + key);
    if (value)
        m_entries.insert(key, *value);
    else
        m_entries.remove(key);
}

void InMemoryKeyValueStore::removeObject(const QString &key)
{
    m_calls.append(QStringLiteral("remove ") + key);
    m_entries.remove(key);
}

bool InMemoryKeyValueStore::synchronize()
{
    m_calls.append(QStringLiteral("synchronize"));
    return true;
}

} // namespace kestrow

#pragma once

#include "quorl/session/SessionRecord.h"

#include <QList>
#include <QUuid>
#include <memory>
#include <optional>

namespace kestrow {

class UserDefaults;

// The session records of a window in the user defaults: "sessionRecords"
// (one JSON array, in tab order) and "lastActiveSessionId". No state of its
// own; main thread.
class SessionRecordStore final
{
public:
    static const QString kRecordsKey;
    static const QString kLastActiveKey;

    explicit SessionRecordStore(std::shared_ptr<UserDefaults> defaults);

    void saveSessionRecords(const QList<SessionRecord> &records);
    void saveLastActiveSessionId(const std::optional<QUuid> &id);
    // Reads leniently: elements that do not read are dropped; never fails.
    QList<SessionRecord> loadSessionRecords() const;
    std::optional<QUuid> loadLastActiveSessionId() const;
    void clearSessionRecords();

    const std::shared_ptr<UserDefaults> &defaults() const { return m_defaults; }

private:
    std::shared_ptr<UserDefaults> m_defaults;
};

} // namespace kestrow

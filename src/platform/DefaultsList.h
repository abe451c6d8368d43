#pragma once

#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace kestrow {

// A list of records kept as a JSON array under one user-defaults key, the one
// way such lists are read and written. Reading decodes element by element:
// what cannot be read (one damaged record, or a value that is not a list at
// all) is moved, in the same write, to a key of its own
// ("<key>.unreadable-<time>"), and the stored list keeps the rest, so a record
// a newer version wrote is never lost and one damaged record costs only
// itself. Every write of the store is atomic.
class DefaultsList {
public:
    DefaultsList(std::shared_ptr<UserDefaults> defaults, QString key);

    // The readable records; `decode` takes a QJsonValue and returns a
    // std::expected (or Result) of the record.
    template <class T, class Decode>
    QList<T> read(Decode decode)
    {
        QList<T> records;
        readElements([&](const QJsonValue &element) {
            auto decoded = decode(element);
            if (!decoded)
                return false;
            records.append(std::move(*decoded));
            return true;
        });
        return records;
    }

    void write(const QJsonArray &records) const;

    // Whether the key holds anything (a list, or something unreadable).
    bool isPresent() const;
    // Where the last read moved what it could not read; empty when nothing.
    QString setAsideKey() const { return m_setAsideKey; }

private:
    void readElements(const std::function<bool(const QJsonValue &)> &accept);

    std::shared_ptr<UserDefaults> m_defaults;
    QString m_key;
    QString m_setAsideKey;
};

} // namespace kestrow

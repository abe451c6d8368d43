#pragma once

#include "connections/CloudMacRecord.h"
#include "connections/SavedConnection.h"

#include <QList>
#include <QUuid>
#include <optional>

namespace kestrow {

// One row of the My Macs list: a Mac's cloud record joined with the saved
// connection made for it.
struct MyMacRow {
    QUuid id; // the record id, or the saved connection's cloudServerId without a record
    std::optional<CloudMacRecord> record;
    std::optional<SavedConnection> saved;

    bool operator==(const MyMacRow &) const = default;

    // Every record in order (with its first linked connection), then one row
    // per vanished Mac that a saved connection still points at.
    static QList<MyMacRow> rows(const QList<CloudMacRecord> &records, const QList<SavedConnection> &saved);
};

} // namespace kestrow

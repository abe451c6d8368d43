#pragma once

#include "connections/CloudMacRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// The records the user's computers share through the sync folder, their store
// keys and their JSON text. Each device writes and reads these texts, so the
// text written and the reading rules are the contract between versions.

// One public Gossway key of one device.
struct CloudKeyRecord {
    qint64 v = 1;
    QUuid id;          // the key's id on the device that holds its private part
    QString publicKey; // "nodekey:" + 64 lower-case hex digits
    QString name;
    QString device;
    QString platform;
    QUuid deviceId; // sync id of the writing device
    QDateTime createdAt;

    // "device · name", or whichever of the two is non-empty.
    QString displayLabel() const;
    bool operator==(const CloudKeyRecord &) const = default;
};

// A public key the user shut out of all their computers.
struct CloudBlockRecord {
    qint64 v = 1;
    QString publicKey;
    QString label; // the key record's display label when it was blocked
    QString by;    // name of the computer on which it was blocked
    QDateTime blockedAt;

    bool operator==(const CloudBlockRecord &) const = default;
};

// Everything currently readable from the store, in the fixed orders of `parse`.
struct CloudSnapshot {
    QList<CloudKeyRecord> keys;
    QList<CloudMacRecord> macs;
    QList<CloudBlockRecord> blocks;

    // Store key -> record text. Entries that don't read, sit under a key that
    // doesn't name the record, carry a malformed public key or (a Mac) no
    // address are left out; the rest are sorted. Never fails, logs nothing.
    static CloudSnapshot parse(const QMap<QString, QString> &entries);

    // The first Mac record with the id, in list order.
    std::optional<CloudMacRecord> macRecord(const QUuid &id) const;
    bool operator==(const CloudSnapshot &) const = default;
};

// "nodekey:" followed by exactly 64 characters of 0-9 and a-f.
bool isValidNodeKey(const QString &text);
// The publicKey of every block record.
QSet<QString> blockedKeySet(const QList<CloudBlockRecord> &blocks);

// Store keys: "v1.key." / "v1.mac." + the id's canonical upper-case text;
// "v1.block." + the first 40 hex digits of a valid node key (none otherwise).
QString cloudUuidText(const QUuid &id);
QString cloudKeyStoreKey(const QUuid &id);
QString cloudMacStoreKey(const QUuid &id);
std::optional<QString> cloudBlockStoreKey(const QString &publicKey);

// 1 January of year 1, 00:00:00 UTC: the date of a record that carries none.
QDateTime cloudDistantPast();

// The record's compact JSON text: sorted keys, "/" escaped, dates in UTC with
// whole seconds (cut down), optional fields only when present. None when a
// text of the record is not valid Unicode.
std::optional<QByteArray> encodeCloudRecord(const CloudKeyRecord &record);
std::optional<QByteArray> encodeCloudRecord(const CloudMacRecord &record);
std::optional<QByteArray> encodeCloudRecord(const CloudBlockRecord &record);

// Reads a record's text under the reading rules; any failure gives none.
template <class R>
std::optional<R> decodeCloudRecord(const QByteArray &utf8);
template <>
std::optional<CloudKeyRecord> decodeCloudRecord<CloudKeyRecord>(const QByteArray &utf8);
template <>
std::optional<CloudMacRecord> decodeCloudRecord<CloudMacRecord>(const QByteArray &utf8);
template <>
std::optional<CloudBlockRecord> decodeCloudRecord<CloudBlockRecord>(const QByteArray &utf8);

} // namespace kestrow

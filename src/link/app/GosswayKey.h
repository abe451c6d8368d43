#pragma once

#include "core/Result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// One link identity of this device: the record in the user defaults. Its
// private key text lives in the keychain, never here.
struct GosswayKey {
    QUuid id;
    QString name;
    QString publicKey; // "nodekey:" text
    bool isDefault = false;
    QDateTime createdAt;

    // The stem under which the command-line tool knows the key:
    // "client-default" for the default key, else the name with every
    // character outside [A-Za-z0-9_-] turned into "-", trimmed of "-".
    QString nodeName() const;
    // The key file text of the key, none when its private part is missing or unreadable.
    std::optional<QString> keyFileJSON() const;

    QJsonObject toJson() const;
    static Result<GosswayKey> fromJson(const QJsonValue &json);
    bool operator==(const GosswayKey &) const = default;
};

} // namespace kestrow

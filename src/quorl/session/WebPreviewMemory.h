#pragma once

#include "core/Result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <optional>

namespace kestrow {

// What a workspace's web preview remembers: the selected port and, per port
// (decimal text), the last path shown there.
struct WebPreviewMemory {
    std::optional<qint64> selectedPort;
    QMap<QString, QString> paths;

    bool operator==(const WebPreviewMemory &) const = default;

    QJsonObject toJson() const;
    // Fails only when the value is no object; a bad port or path map reads
    // as none or empty.
    static Result<WebPreviewMemory> fromJson(const QJsonValue &value);
};

} // namespace kestrow

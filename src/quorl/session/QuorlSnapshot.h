#pragma once

#include "core/Result.h"
#include "quorl/session/TerminalInputMode.h"
#include "quorl/session/WebPreviewMemory.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <optional>

namespace kestrow {

// Where the user was in a quorl session: the selection, the input mode, the
// zoom and each workspace's web-preview memory. A session returns to it when
// it starts; session records store it.
struct QuorlSnapshot {
    std::optional<QString> workspaceId;
    std::optional<QString> tabId;
    std::optional<QString> paneId;
    TerminalInputMode inputMode = TerminalInputMode::keyboard;
    bool zoomed = false;
    QMap<QString, WebPreviewMemory> webPreviews;

    bool operator==(const QuorlSnapshot &) const = default;

    QJsonObject toJson() const;
    // Ids must be text when present and "zoomed" a Boolean; a bad input mode
    // reads as keyboard and a bad web-preview map as empty.
    static Result<QuorlSnapshot> fromJson(const QJsonValue &value);
};

} // namespace kestrow

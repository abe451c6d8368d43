#pragma once

#include "servermode/MacServerController.h"

#include <QString>

namespace kestrow {

// The one-line state of Server Mode and its level (0 secondary, 1 orange,
// 2 red, 3 green), shared by the panel and the connection list's row.
struct MacServerStatus {
    MacServerController::State state;
    bool isEnabled = false;
    std::optional<bool> remoteLogin;
    qsizetype allowedCount = 0;
    qsizetype viewerCount = 0;

    static MacServerStatus of(const MacServerController &controller);

    QString statusText() const;
    QString summary(bool syncEnabled) const;
    int statusLevel(bool syncEnabled) const;
};

// A node key shortened for a row: "nodekey:" + 6 + "…" + 5.
QString shortKey(const QString &key);

} // namespace kestrow

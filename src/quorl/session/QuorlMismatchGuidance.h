#pragma once

#include "quorl/QuorlProtocolMismatch.h"

#include <QList>
#include <QString>
#include <optional>

namespace kestrow {

// What the workspace screen shows for a protocol mismatch: a title, two
// summary lines, numbered steps (some with a command to copy) and quorl's
// own words. Texts from the host appear inside; views show them as plain text.
namespace QuorlMismatchGuidance {

struct Step {
    QString text;
    std::optional<QString> command;
    bool operator==(const Step &) const = default;
};

struct Guidance {
    QString title;
    QStringList summary;
    QList<Step> steps;
    QString detail;
    bool operator==(const Guidance &) const = default;
};

// "brew upgrade quorl" for a Homebrew path, else "quorl update".
QString updateCommand(const QString &path);

Guidance make(const QuorlProtocolMismatch &mismatch);

} // namespace QuorlMismatchGuidance
} // namespace kestrow

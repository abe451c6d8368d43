#pragma once

#include "core/Result.h"
#include "quorl/session/QuorlSnapshot.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// One session tab as a window remembers it for the next start.
struct SessionRecord {
    // What the tab's session shows.
    struct Mode {
        enum class Kind { undecided, plainTerminal, quorl };
        Kind kind = Kind::undecided;
        std::optional<QString> session; // the quorl session name (quorl only)

        static Mode undecided() { return {}; }
        static Mode plainTerminal() { return {Kind::plainTerminal, std::nullopt}; }
        static Mode quorl(std::optional<QString> name = std::nullopt) { return {Kind::quorl, std::move(name)}; }
        bool operator==(const Mode &) const = default;

        QJsonObject toJson() const;
        static Result<Mode> fromJson(const QJsonValue &value);
    };

    QUuid id;
    QUuid savedConnectionId;
    QString title;
    QDateTime createdAt;
    Mode mode;
    std::optional<QuorlSnapshot> quorl;

    bool operator==(const SessionRecord &) const = default;

    QJsonObject toJson() const;
    static Result<SessionRecord> fromJson(const QJsonValue &value);

    // Canonical UUID text: no braces, upper case.
    static QString uuidText(const QUuid &id);
    // Whole seconds in UTC: 2024-05-01T12:30:00Z.
    static QString dateText(const QDateTime &date);
    static std::optional<QDateTime> parseDate(const QString &text);
};

} // namespace kestrow

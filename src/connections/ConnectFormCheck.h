#pragma once

#include "connections/SavedConnection.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// The connection form's checks, apart from the views: pure functions from
// the form's values to issues tied to its fields.
namespace ConnectFormCheck {

enum class Field { Host = 0, Port = 1, Identity = 2, Username = 3, Password = 4, Key = 5 };
enum class Severity { Error, Warning };

QList<Field> allFields();
// The field's name in the summary ("Server", "Port", …).
QString fieldLabel(Field field);

struct Issue {
    Field field = Field::Host;
    Severity severity = Severity::Error;
    QString message;
    bool operator==(const Issue &) const = default;
};

struct Input {
    bool isGossway = false;
    QString host;
    std::optional<QString> hostBlockError;
    std::optional<QString> gosswayHostProblem;
    QString port;
    QString username;
    SavedConnection::AuthType authType = SavedConnection::AuthType::Password;
    QString password;
    int storedKeyCount = 0;
    std::optional<QUuid> selectedKeyId;
    std::optional<QUuid> gosswayKeyId;
};

// The issues of the form, in field order; at most one per field.
QList<Issue> check(const Input &input, bool editing);
// The sentence above the sheet's buttons, or none when nothing is wrong.
std::optional<QString> summary(const QList<Issue> &issues, bool editing);

} // namespace ConnectFormCheck
} // namespace kestrow

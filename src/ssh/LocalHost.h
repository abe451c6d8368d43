#pragma once

#include "core/UserAccount.h"

#include <QMap>
#include <QString>
#include <optional>

namespace kestrow {

// This computer as a host: the environment and working folder every local
// command and shell gets.
struct LocalHost {
    QMap<QString, QString> environment;
    QString directory;

    bool operator==(const LocalHost &) const = default;

    // From the application's own environment and the user database.
    static LocalHost current();

    using UserEntry = UserAccount;
    // The rule itself, for tests: `inherited` is the process environment and
    // `user` the user-database entry (none when there is none).
    static LocalHost make(const QMap<QString, QString> &inherited, const std::optional<UserEntry> &user);

    // The login shell when the user database names none.
    static QString fallbackShell();
};

} // namespace kestrow

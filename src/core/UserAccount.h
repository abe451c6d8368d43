#pragma once

#include <QString>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kestrow {

// The user database's entry for the user running this process.
struct UserAccount {
    QString home;
    QString name;
    QString shell; // as the entry names it; may be empty
    bool operator==(const UserAccount &) const = default;
};

// Read with the reentrant call: threads of the pool look users up too.
inline std::optional<UserAccount> currentUserAccount()
{
    passwd entry{};
    passwd *found = nullptr;
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return UserAccount{QString::fromLocal8Bit(found->pw_dir), QString::fromLocal8Bit(found->pw_name),
                       found->pw_shell ? QString::fromLocal8Bit(found->pw_shell) : QString()};
}

} // namespace kestrow

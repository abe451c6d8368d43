#include "connections/LocalUser.h"

#include "core/BuildInfo.h"
#include "core/UserAccount.h"

#include <QFileInfo>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kestrow {

QString currentLoginName()
{
    if (const std::optional<UserAccount> user = currentUserAccount(); user && !user->name.isEmpty())
        return user->name;
    return qEnvironmentVariable("USER");
}

std::optional<QString> defaultBundledQuorlPath()
{
    const QString path = QString::fromUtf8(BuildInfo::kInstallPrefix) + QStringLiteral("/libexec/kestrow/quorl");
    const QFileInfo info(path);
    if (info.isFile() && info.isExecutable())
        return info.absoluteFilePath();
    return std::nullopt;
}

} // namespace kestrow

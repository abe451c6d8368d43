#include "connections/LocalUser.h"

#include "core/BuildInfo.h"

#include <QFileInfo>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kestrow {

QString currentLoginName()
{
    struct passwd pw {};
    struct passwd *found = nullptr;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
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

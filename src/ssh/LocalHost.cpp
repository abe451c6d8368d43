#include "ssh/LocalHost.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace kestrow {

namespace {

const char *const kKept[] = {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "SSH_AUTH_SOCK",
                             "__CF_USER_TEXT_ENCODING", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

} // namespace

QString LocalHost::fallbackShell()
{
    return QFileInfo(QStringLiteral("/bin/bash")).isExecutable() ? QStringLiteral("/bin/bash")
                                                                  : QStringLiteral("/bin/sh");
}

LocalHost LocalHost::make(const QMap<QString, QString> &inherited, const std::optional<UserEntry> &user)
{
    LocalHost host;
    for (auto it = inherited.begin(); it != inherited.end(); ++it) {
        bool keep = it.key().startsWith(QLatin1String("LC_"));
        for (const char *name : kKept)
            keep = keep || it.key() == QLatin1String(name);
        if (keep)
            host.environment.insert(it.key(), it.value());
    }
    host.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin"));

    UserEntry who;
    if (user) {
        who = *user;
    } else {
        who.home = QDir::homePath();
        who.name = qEnvironmentVariable("USER");
    }
    if (who.shell.isEmpty())
        who.shell = fallbackShell();
    const std::pair<const char *, QString> defaults[] = {
        {"HOME", who.home}, {"USER", who.name}, {"LOGNAME", who.name}, {"SHELL", who.shell}};
    for (const auto &[name, value] : defaults) {
        const QString key = QLatin1String(name);
        if (host.environment.value(key).isEmpty())
            host.environment.insert(key, value);
    }
    host.directory = host.environment.value(QStringLiteral("HOME"));
    return host;
}

LocalHost LocalHost::current()
{
    QMap<QString, QString> inherited;
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : env.keys())
        inherited.insert(key, env.value(key));
    return make(inherited, currentUserAccount());
}

} // namespace kestrow

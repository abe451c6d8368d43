#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::Paths {

namespace {
QString xdg(const char *var, const QString &homeRelative)
{
    const QByteArray v = qgetenv(var);
    if (!v.isEmpty() && v.startsWith('/'))
        return QString::fromLocal8Bit(v);
    return QDir::homePath() + QLatin1Char('/') + homeRelative;
}

QString appDir(const char *var, const QString &homeRelative)
{
    const QString dir = xdg(var, homeRelative) + QStringLiteral("/Kestrow");
    // A folder that can't be made shows up as a failure of the first file
    // written into it, which names the file.
    (void)makePrivateFolder(dir);
    return dir;
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }
} // namespace

QString configDir() { return appDir("XDG_CONFIG_HOME", QStringLiteral(".config")); }
QString dataDir() { return appDir("XDG_DATA_HOME", QStringLiteral(".local/share")); }
QString cacheDir() { return appDir("XDG_CACHE_HOME", QStringLiteral(".cache")); }

Result<QString> runtimeDir(const QString &fallbackBase)
{
    const QByteArray v = qgetenv("XDG_RUNTIME_DIR");
    if (!v.isEmpty() && v.startsWith('/'))
        return QString::fromLocal8Bit(v);
    QString base = fallbackBase;
    while (base.size() > 1 && base.endsWith(u'/'))
        base.chop(1);
    const QString dir = (base == u"/" ? QString() : base) + QStringLiteral("/kestrow-%1").arg(::getuid());
    // Only the last step is made here: the shared base must exist already.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("Could not create the folder %1: %2").arg(dir, errnoText(errno)));
    if (auto checked = checkPrivateFolder(dir); !checked)
        return std::unexpected(checked.error());
    return dir;
}

Result<> makePrivateFolder(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir())
        return {};
    QString current;
    for (const QString &part : absolute.split(u'/', Qt::SkipEmptyParts)) {
        current += u'/' + part;
        if (::mkdir(QFile::encodeName(current).constData(), 0700) != 0 && errno != EEXIST)
            return fail(QStringLiteral("Could not create the folder %1: %2").arg(current, errnoText(errno)));
    }
    if (!QFileInfo(absolute).isDir())
        return fail(QStringLiteral("Could not create the folder %1.").arg(absolute));
    return {};
}

Result<> checkPrivateFolder(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return fail(QStringLiteral("The folder %1 could not be made.").arg(path));
    if (S_ISLNK(st.st_mode))
        return fail(QStringLiteral("The folder %1 is not private to this user: it is a link, not a folder.").arg(path));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("The folder %1 is not private to this user: it is not a folder.").arg(path));
    if (st.st_uid != ::getuid())
        return fail(QStringLiteral("The folder %1 is not private to this user: another user owns it.").arg(path));
    if ((st.st_mode & 077) != 0)
        return fail(QStringLiteral("The folder %1 is not private to this user: others may open it.").arg(path));
    return {};
}

} // namespace kestrow::Paths

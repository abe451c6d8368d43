#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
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
    ensurePrivateDir(dir);
    return dir;
}
} // namespace

QString configDir() { return appDir("XDG_CONFIG_HOME", QStringLiteral(".config")); }
QString dataDir() { return appDir("XDG_DATA_HOME", QStringLiteral(".local/share")); }
QString cacheDir() { return appDir("XDG_CACHE_HOME", QStringLiteral(".cache")); }

QString runtimeDir()
{
    const QByteArray v = qgetenv("XDG_RUNTIME_DIR");
    if (!v.isEmpty() && v.startsWith('/'))
        return QString::fromLocal8Bit(v);
    const QString dir = QStringLiteral("/tmp/kestrow-%1").arg(getuid());
    ensurePrivateDir(dir);
    return dir;
}

bool ensurePrivateDir(const QString &path)
{
    QFileInfo info(path);
    if (info.isDir())
        return true;
    const QString parent = info.absolutePath();
    if (parent != path && !QFileInfo(parent).isDir())
        QDir().mkpath(parent);
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0)
        return true;
    return errno == EEXIST && QFileInfo(path).isDir();
}

} // namespace kestrow::Paths

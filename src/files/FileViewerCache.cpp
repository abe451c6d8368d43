#include "files/FileViewerCache.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace kestrow::files {

QString FileViewerCache::defaultRoot()
{
    // The application's cache folder (made 0700), as the start-up prune uses.
    static const QString root = [] {
        QString base = Paths::cacheDir();
        if (base.isEmpty())
            base = QDir::tempPath() + QStringLiteral("/Kestrow");
        return base + QStringLiteral("/fileviewer");
    }();
    return root;
}

QString FileViewerCache::newSessionId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString FileViewerCache::sessionFolder() const
{
    return m_root + QLatin1Char('/') + m_sessionId;
}

QString FileViewerCache::filesFolder() const
{
    return sessionFolder() + QStringLiteral("/files");
}

QString FileViewerCache::localPath(const QString &remotePath) const
{
    QString path = filesFolder();
    for (const QString &c : remotePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (c == QLatin1String(".") || c == QLatin1String(".."))
            continue;
        path += QLatin1Char('/') + c;
    }
    const QString parent = QFileInfo(path).path();
    (void)Paths::makePrivateFolder(parent);
    return path;
}

void FileViewerCache::removeSession() const
{
    if (m_sessionId.isEmpty())
        return;
    QDir(sessionFolder()).removeRecursively();
}

void FileViewerCache::pruneRoot(const QString &root, const QStringList &keep)
{
    QDir dir(root);
    if (!dir.exists())
        return;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) {
        if (keep.contains(e.fileName()))
            continue;
        if (e.isDir() && !e.isSymLink())
            QDir(e.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(e.absoluteFilePath());
    }
}

} // namespace kestrow::files

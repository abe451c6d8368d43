// The cache's layout: remote paths mirrored under the session's folder, never
// outside it; private folders; removal and pruning.
#include "files/FileViewerCache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrow::files {
namespace {

TEST(FileViewerCache, RemotePathsMapInsideTheSessionsFilesFolder)
{
    QTemporaryDir dir;
    const FileViewerCache cache("S", dir.path() + "/root");
    const QString files = dir.path() + "/root/S/files";
    const std::pair<QString, QString> cases[] = {
        {"/", files}, {"//", files}, {"", files}, {"/a//b/", files + "/a/b"}, {"/a/./b/../c", files + "/a/b/c"},
        {"docs/a.md", files + "/docs/a.md"}, {"/home/dev/site/index.html", files + "/home/dev/site/index.html"},
        {"/../../etc/passwd", files + "/etc/passwd"},
    };
    for (const auto &[remote, local] : cases)
        EXPECT_EQ(cache.localPath(remote), local) << remote.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "/root/S").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(FileViewerCache("T", dir.path() + "/root").localPath("/x"), cache.localPath("/x"));
}

TEST(FileViewerCache, RemovalAndPruningDeleteWhatIsNotKept)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    FileViewerCache::pruneRoot(root, {});
    EXPECT_FALSE(QDir(root).exists());
    const FileViewerCache a("A", root), b("B", root), never("N", root);
    a.localPath("/x/y");
    b.localPath("/x/y");
    QFile stray(root + "/stray");
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    never.removeSession();
    FileViewerCache::pruneRoot(root, {"A"});
    EXPECT_TRUE(QDir(root + "/A/files/x").exists());
    EXPECT_FALSE(QDir(root + "/B").exists());
    EXPECT_FALSE(QFile::exists(root + "/stray"));
    a.removeSession();
    EXPECT_FALSE(QDir(root + "/A").exists());
    EXPECT_EQ(FileViewerCache::newSessionId().size(), 36);
    const QString id = FileViewerCache::newSessionId();
    EXPECT_EQ(id, id.toUpper());
}

TEST(FileViewerCache, PruningRemovesALinkItselfAndNeverWhatItPointsAt)
{
    QTemporaryDir root;
    QTemporaryDir outside;
    ASSERT_TRUE(root.isValid() && outside.isValid());
    QDir dir(root.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("dead/sub")));
    ASSERT_TRUE(dir.mkpath(QStringLiteral("live")));
    QFile keep(outside.filePath(QStringLiteral("keep")));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath(QStringLiteral("link"))));

    FileViewerCache::pruneRoot(root.path(), {QStringLiteral("live")});
    EXPECT_EQ(dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList{"live"});
    EXPECT_TRUE(QFile::exists(outside.filePath(QStringLiteral("keep"))));
}

} // namespace
} // namespace kestrow::files

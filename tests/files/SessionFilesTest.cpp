// The quorl session's file parts as this area builds them: a service over the
// client's host link, a model per workspace, and the cache folder's removal.
#include "files/SessionFiles.h"
#include "ssh/HostQuorlLink.h"
#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::files {
namespace {

using kestrow::test::waitUntil;

TEST(SessionFiles, TheSessionGetsARealServiceAndModelsThatListTheWorkingDirectory)
{
    QTemporaryDir dir;
    // The cache root is read once per process: this program's only test points it here.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.path() + "/cache"));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/work/inner"));
    QuorlSessionServices services = QuorlSessionServices::standard();
    installInto(services);
    const QuorlClient client(std::make_shared<HostQuorlLink>(HostLink(LocalHost::current())), std::nullopt);
    const QString sessionId = FileViewerCache::newSessionId();
    auto files = services.makeFileService(client, sessionId, false);
    auto *service = dynamic_cast<SessionFileService *>(files.get());
    ASSERT_TRUE(service && service->service());
    EXPECT_TRUE(service->service()->isLocal());
    const QString work = dir.path() + "/work";
    DirectoryProvider provider = [work]() -> QCoro::Task<std::optional<QString>> { co_return work; };
    auto viewer = services.makeFileViewer("w1", files, provider);
    auto *sessionViewer = dynamic_cast<SessionFileViewer *>(viewer.get());
    ASSERT_TRUE(sessionViewer && sessionViewer->model());
    FileViewerModel &model = *sessionViewer->model();
    model.reload();
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    ASSERT_TRUE(model.mode());
    EXPECT_EQ(model.entries().size(), 1);
    viewer->cancelTasks();

    // The session's folder goes when the session ends.
    const FileViewerCache cache(sessionId);
    const QString placed = cache.localPath("/x/y");
    EXPECT_TRUE(QDir(cache.sessionFolder()).exists());
    services.removeCacheFolder(sessionId);
    EXPECT_FALSE(QDir(cache.sessionFolder()).exists());
    EXPECT_EQ(cache.sessionFolder(), dir.path() + "/cache/Kestrow/fileviewer/" + sessionId);
}

} // namespace
} // namespace kestrow::files

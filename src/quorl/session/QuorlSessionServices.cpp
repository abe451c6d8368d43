#include "quorl/session/QuorlSessionServices.h"

namespace kestrow {

namespace {
class IdleFileService final : public HostFileService
{
public:
    QCoro::Task<> close() override { co_return; }
};
class IdleServerService final : public HostServerService
{
};
class IdleFileViewer final : public WorkspaceFileViewer
{
public:
    void cancelTasks() override {}
};
class IdleWebPreview final : public WorkspaceWebPreview
{
public:
    void close() override {}
};
} // namespace

QuorlSessionServices QuorlSessionServices::standard()
{
    QuorlSessionServices s;
    s.makeFileService = [](const QuorlClient &, const QString &, bool) { return std::make_shared<IdleFileService>(); };
    s.makeServerService = [](const QuorlClient &) { return std::make_shared<IdleServerService>(); };
    s.makeFileViewer = [](const QString &, std::shared_ptr<HostFileService>, DirectoryProvider) {
        return std::make_shared<IdleFileViewer>();
    };
    s.makeWebPreview = [](const WebPreviewContext &) { return std::make_shared<IdleWebPreview>(); };
    s.removeCacheFolder = [](const QString &) {};
    return s;
}

} // namespace kestrow

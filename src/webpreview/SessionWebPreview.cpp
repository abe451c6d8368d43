#include "webpreview/SessionWebPreview.h"

#include "files/SessionFiles.h"
#include "webpreview/RemoteServerService.h"
#include "webpreview/WebPreviewModel.h"

namespace kestrow::webpreview {

namespace {
// A session whose link reaches no host (a stand-in's) gets a preview that
// never scans.
class NoWebPreview final : public WorkspaceWebPreview {
public:
    void close() override {}
};
class NoServers final : public HostServerService {};
} // namespace

void installInto(QuorlSessionServices &services)
{
    services.makeServerService = [](const QuorlClient &client) -> std::shared_ptr<HostServerService> {
        if (auto service = RemoteServerService::forClient(client))
            return service;
        return std::make_shared<NoServers>();
    };
    services.makeWebPreview = [](const WebPreviewContext &context) -> std::shared_ptr<WorkspaceWebPreview> {
        auto servers = std::dynamic_pointer_cast<RemoteServerService>(context.servers);
        const auto *files = dynamic_cast<const files::SessionFileService *>(context.files.get());
        if (!servers || !files || !files->service())
            return std::make_shared<NoWebPreview>();
        WebPreviewModel::Parts parts;
        parts.workspaceId = context.workspaceId;
        parts.resolveFolder = [service = files->service()](QString directory) { return service->locate(directory); };
        parts.servers = servers;
        parts.hostKey = context.hostKey;
        parts.cwdProvider = context.currentDirectory;
        parts.readMemory = context.readMemory;
        parts.writeMemory = context.writeMemory;
        return std::make_shared<WebPreviewModel>(std::move(parts));
    };
}

} // namespace kestrow::webpreview

#include "files/SessionFiles.h"

#include "connections/AppSettings.h"

namespace kestrow::files {

QCoro::Task<> SessionFileService::close()
{
    if (m_service)
        m_service->close();
    co_return;
}

void SessionFileViewer::cancelTasks()
{
    if (m_model)
        m_model->cancelTasks();
}

qint64 fileViewerSizeLimitBytes()
{
    return qint64(AppSettings::shared().fileViewerSizeLimitMB()) * 1048576;
}

void installInto(QuorlSessionServices &services)
{
    services.makeFileService = [](const QuorlClient &client, const QString &sessionId,
                                  bool) -> std::shared_ptr<HostFileService> {
        auto service = RemoteFileService::forClient(client, FileViewerCache(sessionId));
        return std::make_shared<SessionFileService>(service ? *service : nullptr);
    };
    services.makeFileViewer = [](const QString &workspaceId, std::shared_ptr<HostFileService> files,
                                 DirectoryProvider directory) -> std::shared_ptr<WorkspaceFileViewer> {
        const auto *session = dynamic_cast<const SessionFileService *>(files.get());
        if (!session || !session->service())
            return std::make_shared<SessionFileViewer>(nullptr);
        return std::make_shared<SessionFileViewer>(std::make_shared<FileViewerModel>(
            workspaceId, session->service(), std::move(directory), [] { return fileViewerSizeLimitBytes(); }));
    };
    services.removeCacheFolder = [](const QString &sessionId) { FileViewerCache(sessionId).removeSession(); };
}

} // namespace kestrow::files

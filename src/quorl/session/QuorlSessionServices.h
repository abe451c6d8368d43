#pragma once

#include "quorl/QuorlClient.h"
#include "quorl/session/WebPreviewMemory.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The per-host and per-workspace parts a quorl session owns but other areas
// build: the host's file and listening-server services, the file-viewer and
// web-preview models of each workspace, and the file-viewer cache. The
// session sees them through these small interfaces; until their areas exist,
// `QuorlSessionServices::standard()` gives stand-ins that do nothing.
namespace kestrow {

class RemoteDesktopModel; // owned by the SSH session; the session only hands it on

// The host's file service (SFTP where the host is reached over SSH).
class HostFileService
{
public:
    virtual ~HostFileService() = default;
    // Closes the SFTP client when one is open; never fails.
    virtual QCoro::Task<> close() = 0;
};

// The host's listening-server service.
class HostServerService
{
public:
    virtual ~HostServerService() = default;
};

// A workspace's file viewer: the session cancels its list, file and filter
// work when the workspace vanishes or the session closes.
class WorkspaceFileViewer
{
public:
    virtual ~WorkspaceFileViewer() = default;
    virtual void cancelTasks() = 0;
};

// A workspace's web preview: closed when the workspace vanishes or the
// session closes.
class WorkspaceWebPreview
{
public:
    virtual ~WorkspaceWebPreview() = default;
    virtual void close() = 0;
};

// The working directory of the selected tab; none once the session is gone.
using DirectoryProvider = std::function<QCoro::Task<std::optional<QString>>()>;

struct WebPreviewContext {
    QString workspaceId;
    std::shared_ptr<HostFileService> files;
    std::shared_ptr<HostServerService> servers;
    QuorlLinkPtr link;
    QString hostKey;
    DirectoryProvider currentDirectory;
    std::function<std::optional<WebPreviewMemory>()> readMemory;
    std::function<void(const WebPreviewMemory &)> writeMemory;
};

struct QuorlSessionServices {
    // client, cache session id, whether the host is reached over SSH (an
    // SFTP holder then serves the files).
    std::function<std::shared_ptr<HostFileService>(const QuorlClient &, const QString &, bool)> makeFileService;
    std::function<std::shared_ptr<HostServerService>(const QuorlClient &)> makeServerService;
    std::function<std::shared_ptr<WorkspaceFileViewer>(const QString &, std::shared_ptr<HostFileService>,
                                                       DirectoryProvider)>
        makeFileViewer;
    std::function<std::shared_ptr<WorkspaceWebPreview>(const WebPreviewContext &)> makeWebPreview;
    // Removes this session's folder of the file-viewer cache.
    std::function<void(const QString &)> removeCacheFolder;

    static QuorlSessionServices standard();
};

} // namespace kestrow

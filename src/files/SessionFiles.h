#pragma once

#include "files/FileViewerModel.h"
#include "files/RemoteFileService.h"
#include "quorl/session/QuorlSessionServices.h"

#include <memory>

// The quorl session's file parts, built from this area: the host's file
// service, each workspace's file viewer model, and the removal of the
// session's cache folder. The session holds them through its small
// interfaces; whoever builds the session's services calls `installInto`.
namespace kestrow::files {

class SessionFileService final : public HostFileService {
public:
    explicit SessionFileService(std::shared_ptr<RemoteFileService> service) : m_service(std::move(service)) {}
    // None when the client's link is not a host link (a stand-in's).
    const std::shared_ptr<RemoteFileService> &service() const { return m_service; }
    QCoro::Task<> close() override;

private:
    std::shared_ptr<RemoteFileService> m_service;
};

class SessionFileViewer final : public WorkspaceFileViewer {
public:
    explicit SessionFileViewer(std::shared_ptr<FileViewerModel> model) : m_model(std::move(model)) {}
    // None when the session's file service has no host link.
    const std::shared_ptr<FileViewerModel> &model() const { return m_model; }
    void cancelTasks() override;

private:
    std::shared_ptr<FileViewerModel> m_model;
};

// The largest file the viewer fetches: the setting in MB times 1,048,576.
qint64 fileViewerSizeLimitBytes();

// Replaces the stand-ins for files in `services` with this area's parts.
void installInto(QuorlSessionServices &services);

} // namespace kestrow::files

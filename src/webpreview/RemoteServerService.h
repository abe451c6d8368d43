#pragma once

#include "core/Result.h"
#include "quorl/session/QuorlSessionServices.h"
#include "ssh/HostLink.h"
#include "webpreview/ServerDetection.h"

#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

namespace kestrow::webpreview {

// The host's listening-server detection and web-server probe. Stateless
// beyond the link and the PATH settings of the host's quorl client; calls may
// run at once.
class RemoteServerService final : public HostServerService {
public:
    RemoteServerService(HostLink link, std::optional<QString> binDir, bool binDirFirst);
    // None when the client's link is not a host link (a stand-in's).
    static std::shared_ptr<RemoteServerService> forClient(const QuorlClient &client);

    const HostLink &link() const { return m_link; }

    // Runs the detection script for `root` (stdout capped at 1 MiB).
    QCoro::Task<Result<ServerDetection>> detect(QString root) const;
    // The first candidate host under which the server answers HTTP.
    QCoro::Task<std::optional<QString>> findWebHost(DetectedServer server, std::chrono::milliseconds timeout) const;
    // Whether host:port, as seen from the host, answers the probe with "HTTP/".
    QCoro::Task<bool> answersHTTP(QString host, int port, std::chrono::milliseconds timeout) const;

    // The command line the detection runs, for tests.
    QString detectionCommand(const QString &root) const;
    static QStringList candidateHosts(const Bind &preferred);
    static QByteArray probeRequest(int port);

private:
    HostLink m_link;
    std::optional<QString> m_binDir;
    bool m_binDirFirst = false;
};

} // namespace kestrow::webpreview

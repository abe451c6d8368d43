#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>

namespace kestrow {

namespace ssh {
class SshClient;
}

// The SFTP upload of one attachment; each call runs its own SFTP session, so
// any number may run at once.
class SSHManager {
public:
    // Learns the user's id on the host, makes sure "<base>/kestrow-uploads-<uid>"
    // is the user's own private folder, and writes the bytes (in pipelined
    // pieces) to a new file there. Returns the remote path.
    static QCoro::Task<Result<QString>> upload(QByteArray bytes, QString name, std::shared_ptr<ssh::SshClient> client,
                                               QString base = QStringLiteral("/tmp"));
};

} // namespace kestrow

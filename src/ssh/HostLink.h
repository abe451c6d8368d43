#pragma once

#include "core/Result.h"
#include "ssh/client/ByteStream.h"
#include "ssh/client/CoroutineCompare.h"
#include "ssh/ExecResult.h"
#include "ssh/LocalHost.h"

#include <QCoroTask>
#include <memory>
#include <variant>

namespace kestrow {

namespace ssh {
class SshClient;
}

// Where host commands run: over the session's SSH client, or on this computer.
// A value; copies share the client. Every call opens its own channel or
// process, so any number run at once.
class HostLink {
public:
    HostLink(std::shared_ptr<ssh::SshClient> client) : m_target(std::move(client)) {}
    HostLink(LocalHost local) : m_target(std::move(local)) {}

    bool isLocal() const { return std::holds_alternative<LocalHost>(m_target); }
    std::shared_ptr<ssh::SshClient> sshClient() const;
    const LocalHost *localHost() const { return std::get_if<LocalHost>(&m_target); }

    // Standard output as text, no cap; a non-zero exit is an error (over SSH
    // the command-failed error with the status in its code's kind, locally
    // LocalCommandError::exit).
    QCoro::Task<Result<QString>> run(QString command) const;
    // The whole outcome; standard output past `maxBytes` fails with
    // ExecResult::TooLarge; a non-zero exit is reported in `exitCode`.
    QCoro::Task<Result<ExecResult>> run(QString command, qint64 maxBytes) const;
    // A long-running command with its input open (see DuplexBody). Over SSH,
    // standard error never reaches the stream, and a non-zero exit fails it;
    // its output is held back as a terminal's is (a pane's stream): little
    // of it waits on this side of the connection.
    QCoro::Task<Result<>> duplex(QString command, DuplexBody body) const;

private:
    std::variant<std::shared_ptr<ssh::SshClient>, LocalHost> m_target;
};

} // namespace kestrow

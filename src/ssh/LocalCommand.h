#pragma once

#include "core/Result.h"
#include "ssh/ByteStream.h"
#include "ssh/CoroutineCompare.h"
#include "ssh/ExecResult.h"
#include "ssh/LocalHost.h"

#include <QCoroTask>
#include <chrono>

namespace kestrow {

// Commands run as child processes of the application when the host is this
// computer: "/bin/sh" "-c" with the command line, the host's reduced
// environment and its working folder. Main thread; nothing here blocks it.
namespace LocalCommand {

// Runs one command to its end. Standard output past `maxBytes` ends the child
// and fails with ExecResult::TooLarge. A non-zero status is no error; a child
// killed by a signal reports the signal's number.
QCoro::Task<Result<ExecResult>> run(QString command, LocalHost host, qint64 maxBytes = ExecResult::kNoCap);

// Runs a long-lived command with its input open: `body` gets the standard
// output as a stream and a writer for standard input. When the body returns,
// input is closed and the child gets `grace` to exit before it is asked to
// terminate, and as long again before it is killed. Returns the body's outcome.
QCoro::Task<Result<>> duplex(QString command, LocalHost host, DuplexBody body,
                             std::chrono::milliseconds grace = std::chrono::seconds(2));

} // namespace LocalCommand
} // namespace kestrow

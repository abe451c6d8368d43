#pragma once

#include "core/Result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <limits>
#include <memory>
#include <optional>

// Where quorl's commands run. This mirrors the host link's three operations
// (a run for standard output, a capped run for the whole outcome, a duplex
// run for the pane stream) so the client does not care whether the host is
// reached over SSH or is this machine.
namespace kestrow {

struct QuorlExecResult {
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
    int exitCode = 0;

    // UTF-8 with invalid sequences replaced; not trimmed.
    QString stdoutText() const { return QString::fromUtf8(stdoutBytes); }
    // The same, trimmed of white space and line breaks.
    QString stderrText() const { return QString::fromUtf8(stderrBytes).trimmed(); }
};

inline constexpr qint64 kNoOutputCap = std::numeric_limits<qint64>::max();

// The error code of a capped run whose standard output passed its cap.
inline constexpr int kQuorlOutputTooLarge = 0x7154;

// One long-running command with its standard input open. Output arrives as
// chunks in order; `ended` comes exactly once, with an error sentence when
// the command failed (could not start, failed write, non-zero exit while not
// closing) and none when it ended normally or was closed.
class QuorlDuplexRun : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Queues bytes for standard input, in order.
    virtual void write(const QByteArray &bytes) = 0;
    // The caller is done and lets go of the run: what was written reaches the
    // command, input is closed, the command ends (a local one gets a short
    // grace time before it is asked to terminate) and the run then deletes
    // itself. No `ended` error follows.
    virtual void close() = 0;
    // While held, the run takes no more of the command's output (a read
    // already waiting completes): it waits where it is (the channel, and the
    // SSH window behind it). A run that cannot hold it ignores this.
    virtual void setOutputHeld(bool) {}

Q_SIGNALS:
    void started();
    void output(const QByteArray &chunk);
    void ended(const std::optional<QString> &error);
};

class QuorlLink
{
public:
    enum class Kind { local, ssh };
    virtual ~QuorlLink() = default;

    virtual Kind kind() const = 0;
    // Standard output as text; a non-zero exit is an error.
    virtual QCoro::Task<Result<QString>> run(const QString &commandLine) = 0;
    // The whole outcome; a non-zero exit is no error here. Standard output
    // past maxBytes ends the command and fails with kQuorlOutputTooLarge.
    virtual QCoro::Task<Result<QuorlExecResult>> exec(const QString &commandLine, qint64 maxBytes) = 0;
    // Starts a duplex command. The run reports through its signals; the
    // caller ends it with close(), after which the run cleans up by itself.
    virtual QuorlDuplexRun *duplex(const QString &commandLine) = 0;
};

using QuorlLinkPtr = std::shared_ptr<QuorlLink>;

} // namespace kestrow

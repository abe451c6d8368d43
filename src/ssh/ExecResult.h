#pragma once

#include "core/Result.h"
#include "ssh/client/SshError.h"

#include <QByteArray>
#include <QString>
#include <limits>

namespace kestrow {

// The outcome of one finished host command.
struct ExecResult {
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
    int exitCode = 0;

    static constexpr qint64 kNoCap = std::numeric_limits<qint64>::max();

    // UTF-8 with invalid sequences replaced; not trimmed.
    QString stdoutText() const { return QString::fromUtf8(stdoutBytes); }
    // The same, trimmed of white space and line breaks.
    QString stderrText() const { return QString::fromUtf8(stderrBytes).trimmed(); }

    // Standard output grew past the caller's cap. It has no text of its own.
    static constexpr int TooLarge = int(ssh::SshErrorKind::TooLarge);
    static Error tooLarge() { return Error(QString(), TooLarge); }
};

} // namespace kestrow

#pragma once

#include "core/Result.h"

#include <QString>

namespace kestrow {

// Errors of commands run on this computer, as the generic error with its
// sentence; `code` tells the case.
struct LocalCommandError {
    static constexpr int Exit = 300;
    static constexpr int Closed = 301;

    // The standard-error text when there is one, else the exit code sentence.
    static Error exit(int code, const QString &stderrText)
    {
        return Error(stderrText.isEmpty() ? QStringLiteral("The command exited with code %1.").arg(code) : stderrText,
                     Exit);
    }
    static Error closed() { return Error(QStringLiteral("The command's input is closed."), Closed); }
};

} // namespace kestrow

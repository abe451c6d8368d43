#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace kestrow {

// The version in quorl's "--version" output: the second blank-separated word
// of the first non-empty line when the first word is exactly "quorl".
std::optional<QString> quorlVersionFromOutput(const QString &output);

// The folder of an absolute executable path; none for relative paths, "/"
// or nothing.
std::optional<QString> quorlBinDirectory(const std::optional<QString> &path);

// The quorl installed beside the application
// (<install prefix>/libexec/kestrow/quorl), when it is an executable file.
std::optional<QString> bundledQuorlPath();
// The same rule under a given prefix (tests use a temporary one).
std::optional<QString> bundledQuorlPathUnder(const QString &installPrefix);

// Runs `<path> --version` on a worker thread (environment only QUORL_LOG=off,
// standard error discarded) and reads its version; none when it cannot run.
QCoro::Task<std::optional<QString>> bundledQuorlVersion(QString path);

} // namespace kestrow

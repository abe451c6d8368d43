#pragma once

#include "quorl/QuorlLink.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kestrow {

// Runs commands on this machine: "/bin/sh" "-c" with the command line, in a
// reduced environment and a fixed working folder, never blocking the thread.
// Another launcher (argv the command line is appended to) lets tests reach a
// host through the OpenSSH client until the SSH host link is wired in.
class LocalQuorlLink final : public QuorlLink
{
public:
    LocalQuorlLink(QProcessEnvironment environment, QString directory,
                   QStringList launcher = {QStringLiteral("/bin/sh"), QStringLiteral("-c")}, Kind kind = Kind::local);

    // This user's reduced environment: a few identity, locale and XDG
    // variables, PATH fixed to the system folders, working folder $HOME.
    static std::shared_ptr<LocalQuorlLink> current();
    static QProcessEnvironment reducedEnvironment(const QProcessEnvironment &from);

    Kind kind() const override { return m_kind; }
    QCoro::Task<Result<QString>> run(const QString &commandLine) override;
    QCoro::Task<Result<QuorlExecResult>> exec(const QString &commandLine, qint64 maxBytes) override;
    QuorlDuplexRun *duplex(const QString &commandLine) override;

    const QProcessEnvironment &environment() const { return m_environment; }

private:
    QProcessEnvironment m_environment;
    QString m_directory;
    QStringList m_launcher;
    Kind m_kind;
};

} // namespace kestrow

#include "quorl/session/QuorlMismatchGuidance.h"

#include "quorl/session/QuorlVersionChoice.h"

#include <QCoreApplication>

namespace kestrow::QuorlMismatchGuidance {

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("QuorlMismatchGuidance", text);
}

QString orUnknown(const std::optional<QString> &text)
{
    return text ? *text : QStringLiteral("?");
}

QString orUnknown(const std::optional<qint64> &number)
{
    return number ? QString::number(*number) : QStringLiteral("?");
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

const QString kStop = QStringLiteral("quorl server stop");
} // namespace

QString updateCommand(const QString &path)
{
    if (path.contains(QLatin1String("/Cellar/")) || path.startsWith(QLatin1String("/opt/homebrew/"))
        || path.startsWith(QLatin1String("/home/linuxbrew/")))
        return QStringLiteral("brew upgrade quorl");
    return QStringLiteral("quorl update");
}

Guidance make(const QuorlProtocolMismatch &m)
{
    const QString restartNote = tr("Programs running in its panes will end.");
    Guidance g;
    // Pieces are joined, never used as a format: host texts may hold "%1".
    g.summary.append(tr("Server: quorl ") + orUnknown(m.serverVersion) + tr(" (protocol ") + orUnknown(m.serverProtocol)
                     + QLatin1Char(')'));
    QString uses = tr("Kestrow uses: quorl ") + orUnknown(m.clientVersion) + tr(" (protocol ")
        + orUnknown(m.clientProtocol) + QLatin1Char(')');
    if (m.clientPath)
        uses += tr(" at ") + *m.clientPath;
    g.summary.append(uses);
    g.detail = tr("quorl says: ") + m.message;

    const auto installed = m.installedBinary();
    if (m.serverIsOlder) {
        g.title = tr("The running quorl server is older than the quorl Kestrow uses");
        g.steps.append({tr("Restart the quorl server. In a terminal on this host run the command below, then press "
                           "Retry. ")
                            + restartNote,
                        kStop});
        if (installed && installed->path != m.clientPath) {
            const auto mine = QuorlVersionChoice::parseVersion(installed->version);
            const auto client = QuorlVersionChoice::parseVersion(m.clientVersion);
            if (mine && client && *mine < *client)
                g.steps.append({tr("Or update the installed quorl (") + installed->path + QStringLiteral(", ")
                                    + orUnknown(installed->version) + tr(") so it matches, then restart the server. ")
                                    + restartNote,
                                updateCommand(installed->path) + QStringLiteral(" && ") + kStop});
        }
        return g;
    }

    g.title = tr("The running quorl server is newer than the quorl Kestrow uses");
    if (m.clientPath && m.bundledDir && folderOf(*m.clientPath) == *m.bundledDir) {
        g.steps.append({tr("Update Kestrow; its built-in quorl is behind the server."), std::nullopt});
        if (installed)
            g.steps.append({tr("Or use the installed quorl (") + installed->path + QStringLiteral(", ")
                                + orUnknown(installed->version)
                                + tr("): on This Computer, choose Forget quorl Choice and connect again."),
                            std::nullopt});
        g.steps.append({tr("Or stop the server so Kestrow' quorl starts a new one, then press Retry. ") + restartNote,
                        kStop});
        return g;
    }
    const QString p = m.clientPath.value_or(QStringLiteral("quorl"));
    g.steps.append({tr("Update the installed quorl (") + p + tr("), then press Retry."), updateCommand(p)});
    g.steps.append({tr("If quorl still refuses, restart the server. Programs running in its panes will end."), kStop});
    return g;
}

} // namespace kestrow::QuorlMismatchGuidance

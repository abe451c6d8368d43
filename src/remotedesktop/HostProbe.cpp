#include "remotedesktop/HostProbe.h"

namespace kestrow {

namespace {

bool isNewline(QChar c)
{
    ushort u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QString trimSpacesAndTabs(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b).toString();
}

QStringList lines(const QString &text)
{
    QStringList out;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isNewline(text[i]))
            continue;
        if (i > start)
            out << text.mid(start, i - start);
        start = i + 1;
    }
    return out;
}

const QString kEnable = QStringLiteral("In RustDesk on that computer, open Settings \u203a Security and turn on "
                                       "\u201cEnable direct IP access\u201d.");

} // namespace

RustDeskHostInfo RustDeskHostInfo::parse(const QString &output)
{
    enum class Section { none, config, processes, applications } section = Section::none;
    RustDeskHostInfo info;
    bool sawDirectServer = false;
    bool sawApproveMode = false;
    bool sawApplication = false;
    for (const QString &raw : lines(output)) {
        const QString line = trimSpacesAndTabs(raw);
        if (line.startsWith(QLatin1String("@CONFIG "))) {
            info.configPaths << line.mid(8);
            section = Section::config;
        } else if (line == QLatin1String("@PROC")) {
            section = Section::processes;
        } else if (line == QLatin1String("@APP")) {
            section = Section::applications;
        } else if (line == QLatin1String("@END")) {
            info.complete = true;
            section = Section::none;
        } else if (line.isEmpty()) {
        } else if (section == Section::processes) {
            info.running = true;
        } else if (section == Section::applications) {
            sawApplication = true;
        } else if (section == Section::config) {
            qsizetype eq = line.indexOf(u'=');
            if (eq < 0)
                continue;
            QString key = trimSpacesAndTabs(QStringView(line).left(eq));
            QString value = trimSpacesAndTabs(QStringView(line).mid(eq + 1));
            if (value.size() >= 2 && (value.front() == u'\'' || value.front() == u'"') && value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            if (key == QLatin1String("direct-server")) {
                if (!sawDirectServer) {
                    sawDirectServer = true;
                    info.directServer = value.toUpper() == QLatin1String("Y");
                }
            } else if (key == QLatin1String("direct-access-port")) {
                if (!info.port) {
                    bool ok = false;
                    qlonglong n = value.toLongLong(&ok, 10);
                    if (ok && n >= 1 && n <= 65535)
                        info.port = int(n);
                }
            } else if (key == QLatin1String("approve-mode")) {
                if (!sawApproveMode) {
                    sawApproveMode = true;
                    info.approveMode = value;
                }
            }
        }
    }
    if (!info.configPaths.isEmpty() && !info.directServer)
        info.directServer = false;
    info.installed = !info.configPaths.isEmpty() || info.running || sawApplication;
    return info;
}

QString RemoteDesktopProblem::title(bool provisioned) const
{
    switch (kind) {
    case Kind::directAccessOff: return QStringLiteral("Direct IP access is off in RustDesk on this computer.");
    case Kind::unreachable: return QStringLiteral("Couldn't reach RustDesk on port %1.").arg(port);
    case Kind::noAnswer:
        return provisioned ? QStringLiteral("This computer's screen didn't answer.")
                           : QStringLiteral("RustDesk didn't answer on port %1.").arg(port);
    case Kind::loginRejected: return text;
    case Kind::protocolError:
        return provisioned ? QStringLiteral("This computer's screen sent something this app doesn't understand.")
                           : QStringLiteral("RustDesk sent something this app doesn't understand.");
    case Kind::notInstalled: return QStringLiteral("RustDesk isn't installed on this computer.");
    case Kind::notRunning: return QStringLiteral("RustDesk isn't running on this computer.");
    case Kind::noDecoder: return QStringLiteral("This device can't decode the remote screen.");
    case Kind::noDisplay: return QStringLiteral("The remote computer has no display to share.");
    case Kind::sshUnavailable: return QStringLiteral("The SSH connection is not available.");
    case Kind::screenUnreachable: return QStringLiteral("Couldn't reach this computer's screen.");
    case Kind::screenSharingChanged: return QStringLiteral("This computer's screen sharing has changed.");
    }
    return {};
}

std::optional<QString> RemoteDesktopProblem::advice(bool provisioned) const
{
    switch (kind) {
    case Kind::directAccessOff:
        return kEnable + QStringLiteral(" Kestrow connects to its port %1 through this SSH connection.").arg(port);
    case Kind::unreachable:
        return QStringLiteral("Check that RustDesk runs on that computer and that direct IP access is on. ") + kEnable;
    case Kind::noAnswer:
        return provisioned
                   ? QStringLiteral("Kestrow on that computer may be busy, or another app is using the port. Try again.")
                   : QStringLiteral("Something else may be listening on that port, or RustDesk is busy. Try again.");
    case Kind::loginRejected: return std::nullopt;
    case Kind::protocolError: return text;
    case Kind::notInstalled:
        return QStringLiteral("Install RustDesk on that computer, then open its Settings \u203a Security and turn on "
                              "\u201cEnable direct IP access\u201d.");
    case Kind::notRunning: return QStringLiteral("Start RustDesk on that computer. ") + kEnable;
    case Kind::noDecoder:
        return QStringLiteral("The remote computer sends VP9 video and this device has no VP9 decoder.");
    case Kind::noDisplay:
    case Kind::sshUnavailable: return std::nullopt;
    case Kind::screenUnreachable:
        return QStringLiteral("The computer may be asleep, or screen sharing was turned off. Try again.");
    case Kind::screenSharingChanged:
        return QStringLiteral("Reconnect to pick up its latest screen-sharing settings.");
    }
    return std::nullopt;
}

} // namespace kestrow

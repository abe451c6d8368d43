#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kestrow {

// What the host probe's output says about RustDesk on the host.
struct RustDeskHostInfo {
    bool complete = false;                // the output reached "@END"
    QStringList configPaths;              // "@CONFIG " lines, in order
    std::optional<bool> directServer;     // absent without configuration files
    std::optional<int> port;              // first valid "direct-access-port"
    std::optional<QString> approveMode;   // first "approve-mode"
    bool running = false;                 // a RustDesk process was listed
    bool installed = false;               // RustDesk is present in any form

    bool operator==(const RustDeskHostInfo &) const = default;

    // Never fails: output in another form gives fewer facts.
    static RustDeskHostInfo parse(const QString &output);
};

// Why a remote desktop cannot be shown.
struct RemoteDesktopProblem {
    enum class Kind {
        directAccessOff, unreachable, noAnswer, loginRejected, protocolError, notInstalled, notRunning,
        noDecoder, noDisplay, sshUnavailable, screenUnreachable, screenSharingChanged,
    };
    Kind kind = Kind::protocolError;
    int port = 0;  // directAccessOff, unreachable, noAnswer
    QString text;  // loginRejected, protocolError

    static RemoteDesktopProblem withPort(Kind k, int port) { return {k, port, {}}; }
    static RemoteDesktopProblem withText(Kind k, QString text) { return {k, 0, std::move(text)}; }
    static RemoteDesktopProblem plain(Kind k) { return {k, 0, {}}; }
    bool operator==(const RemoteDesktopProblem &) const = default;

    // `provisioned`: the target is the user's own computer's screen host
    // rather than RustDesk.
    QString title(bool provisioned) const;
    std::optional<QString> advice(bool provisioned) const;
};

} // namespace kestrow

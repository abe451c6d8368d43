#pragma once

#include <QObject>

namespace kestrow {

// The published values of a session tab's connection, named in
// `SSHSession::changed` and in the signals of the parts that hold them.
enum class SSHSessionField {
    isConnected, isConnecting, error, statusMessage, tunnelStatus, serverExposure, wideOpenWarning,
    agentSignPrompt, quorl, quorlEntry, mode, localhostHint, changedHostKey, shellEnded, showsRemoteDesktop,
    mouseReporting, isReconnecting, reconnectAttempt,
};

// A session tab's connection and each of its parts (agent forwarding, the
// Gossway road, the heartbeat…): each holds its own published values and
// announces each change by name, before and after; the session passes its
// parts' announcements on as its own. Main thread only.
class SessionPublisher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void willChange(kestrow::SSHSessionField field);
    void changed(kestrow::SSHSessionField field);

protected:
    template <class T>
    void publish(SSHSessionField field, T &slot, T value)
    {
        if (slot == value)
            return;
        Q_EMIT willChange(field);
        slot = std::move(value);
        Q_EMIT changed(field);
    }
};

} // namespace kestrow

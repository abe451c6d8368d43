#pragma once

#include <QCoroTask>
#include <QtGlobal>

namespace kestrow {

// Whether an SSH server answers on 127.0.0.1 at `port`: true only when the
// first bytes read (at most 64, one read) begin with "SSH-". Never fails:
// no socket, a refused or timed-out connection, silence or other bytes all
// answer false. The time-out (seconds) bounds the connect and the read.
QCoro::Task<bool> checkPort(quint16 port, double timeoutSeconds);

// The same check, blocking the calling thread.
bool checkPortProbe(quint16 port, double timeoutSeconds);

} // namespace kestrow

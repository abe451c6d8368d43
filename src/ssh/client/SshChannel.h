#pragma once

#include "ssh/client/SshError.h"
#include "ssh/client/SshTypes.h"

#include <QCoroTask>
#include <memory>
#include <optional>

namespace kestrow::ssh {

namespace detail {
struct ChannelState;
}

// One open channel of an SSH connection, used from the main thread: its
// output in arrival order, its input, end of input, window changes. Output
// not yet read is buffered (the worker stops reading from the network while
// much is waiting). Dropping the object closes the channel.
class SshChannel {
public:
    explicit SshChannel(std::shared_ptr<detail::ChannelState> state);
    ~SshChannel();
    SshChannel(const SshChannel &) = delete;
    SshChannel &operator=(const SshChannel &) = delete;

    // The next chunk (standard output or standard error; at most `most`
    // bytes when that is above 0), none at the end, or the error that ended
    // the channel. One reader at a time. A chunk is handed over as soon as
    // it is here: what holds a fast sender back is the bounded queue and the
    // SSH window behind it, never a wait for the main thread's other work.
    QCoro::Task<SshResult<std::optional<ChannelChunk>>> read(qsizetype most = 0);
    // A relayed channel (ChannelSpec::relayFd) in place of read(): returns
    // once the relay has ended, with the error when it did not end cleanly
    // (the channel failed or was closed, the local side went away).
    QCoro::Task<SshResult<void>> relayEnded();
    // Returns once the bytes have been handed to the connection.
    QCoro::Task<SshResult<void>> write(QByteArray data);
    // End of input, after every write before it.
    QCoro::Task<SshResult<void>> sendEof();
    // Window change of a PTY channel; fire and forget.
    void changeWindowSize(int columns, int rows);
    // Closes the channel; a pending read ends with the closed error.
    void close();

    // The command's exit status, once the channel has ended (none when the
    // command died by a signal that has no number here, or sent no status).
    std::optional<int> exitStatus() const;
    bool isEnded() const;
    // Output received and not read yet. Bounded: past a mark the worker stops
    // reading the channel and the SSH window holds the peer back.
    qsizetype bufferedBytes() const;

private:
    std::shared_ptr<detail::ChannelState> m_state;
    bool m_closed = false;
};

} // namespace kestrow::ssh

#pragma once

#include "ssh/LocalHost.h"
#include "quorl/OutboundQueue.h"
#include "vt/LocalPty.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrow {

// This computer's login shell on a pseudo-terminal, for a This Mac session's
// plain shell. Output and the one exit reach the owner through the two
// callbacks. Main thread only.
class LocalShell : public QObject {
    Q_OBJECT
public:
    struct WindowSize {
        uint16_t rows = 24;
        uint16_t cols = 80;
        uint16_t pixelWidth = 0;
        uint16_t pixelHeight = 0;
        bool operator==(const WindowSize &) const = default;
    };
    // What a start hands the PTY, worked out from the host alone.
    struct Launch {
        QString program;
        QString argv0;
        QStringList environment; // NAME=VALUE
        QString workingDirectory;
    };

    LocalShell(std::function<void(QByteArray)> onData, std::function<void(std::optional<int32_t>)> onExit,
               QObject *parent = nullptr);
    ~LocalShell() override;

    // Output goes to `sink` on the PTY's reader thread instead of onData
    // (a terminal that parses it there). Set before start().
    void setOutputSink(LocalPty::OutputSink sink) { m_sink = std::move(sink); }
    void start(const LocalHost &host, int cols, int rows);
    void resize(int cols, int rows);
    // Ends the shell; its exit is then never reported.
    void stop();
    // The one road by which the exit reaches onExit.
    void finish(std::optional<int32_t> code);

    // Input while the shell runs; dropped otherwise.
    void write(QByteArrayView bytes);

    LocalPty *process() const { return m_process; }
    bool isRunning() const;
    WindowSize size() const { return m_size; }
    bool exited() const { return m_exited; }

    // The host's SHELL when it is a path, otherwise the user's login shell,
    // started as a login shell ("-" and its name) with the terminal's TERM and
    // COLORTERM over the host environment, in the host's folder.
    static Launch launchFor(const LocalHost &host);

    // The local writer of an outbound queue: bytes go to the shell while it
    // runs and are dropped otherwise; it never fails.
    static OutboundSink outboundSink(LocalShell *shell);

private:
    std::function<void(QByteArray)> m_onData;
    LocalPty::OutputSink m_sink;
    std::function<void(std::optional<int32_t>)> m_onExit;
    QPointer<LocalPty> m_process;
    WindowSize m_size;
    bool m_exited = false;
};

} // namespace kestrow

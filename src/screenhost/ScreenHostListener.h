#pragma once

#include <QString>
#include <QTcpServer>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// The host's TCP listener on 127.0.0.1 only. It binds the asked-for port when
// it can (with address reuse only when nobody listens there and the port is
// held by leftover connections) and otherwise a port the system picks.
class ScreenHostListener {
public:
    struct Error {
        int code = 0; // errno
        QString reason;
        QString message() const;
    };
    // The default port viewers assume for direct access: never taken.
    static constexpr int kReservedPort = 21118;

    // `onAccept` runs on the listener's thread with each new socket; false closes it.
    static std::expected<std::unique_ptr<ScreenHostListener>, Error> bind(std::optional<int> port,
                                                                          std::function<bool(qintptr)> onAccept);
    // True when something listens on the loopback port or it cannot be told within 1 s.
    static bool portInUse(int port);
    ~ScreenHostListener();

    int port() const { return m_port; }
    // Closes the listening socket; waits unless called on the listener's thread.
    void stop();

    class Server;

private:
    ScreenHostListener() = default;
    int m_port = 0;
    Server *m_server = nullptr;
};

} // namespace kestrow

#pragma once

#include <QString>
#include <optional>

namespace kestrow {

// A tab's connection summary: what the screens show about its SSH session.
struct SessionLinkState {
    enum class Kind { Connecting, Reconnecting, Disconnected, Connected };

    Kind kind = Kind::Disconnected;
    std::optional<QString> text; // progress line (connecting) or reason (disconnected)
    int attempt = 0;             // reconnecting: counts from 1
    int of = 0;                  // reconnecting: attempts in the session's schedule

    static SessionLinkState connecting(std::optional<QString> status) { return {Kind::Connecting, std::move(status)}; }
    static SessionLinkState reconnecting(int attempt, int of) { return {Kind::Reconnecting, std::nullopt, attempt, of}; }
    static SessionLinkState disconnected(std::optional<QString> reason = std::nullopt)
    {
        return {Kind::Disconnected, std::move(reason)};
    }
    static SessionLinkState connected() { return {Kind::Connected, std::nullopt}; }

    bool operator==(const SessionLinkState &) const = default;

    // The SSH session's flags, as the summary reads them.
    struct Facts {
        bool isReconnecting = false;
        bool isConnecting = false;
        bool isConnected = false;
        std::optional<int> reconnectAttempt;
        std::optional<QString> error;
        std::optional<QString> statusMessage;
        std::optional<QString> resolveFailure; // the tab's own
    };
    // The number of attempts in an SSH session's reconnect schedule.
    static constexpr int kReconnectAttempts = 4;
    static SessionLinkState from(const Facts &facts);
};

} // namespace kestrow

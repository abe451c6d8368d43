#pragma once

// The client side of one relay server: dials it over TLS (verified against
// the system's trust store; skipped only for a node marked InsecureForTests
// whose every address is loopback), upgrades to the frame protocol, proves
// possession of the node key, then sends and receives packets. A lost
// connection is redialled with exponential back-off; while disconnected,
// sends report "not sent".

#include "link/library/Keys.h"
#include "link/library/RelayMap.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace gossway {

// The start of the reason a relay was refused for its certificate: nothing
// here trusts it, which no retry mends.
inline constexpr std::string_view relayCertificateRefusedMessage = "the relay's certificate is not trusted here";

struct RelayClientOptions {
    NodePrivate key;
    DERPNode node;
    // Each packet that arrives, with the sender as the server authenticated it.
    std::function<void(const NodePublic &from, std::span<const uint8_t> packet)> onPacket;
    // The server says a key we sent to is not connected.
    std::function<void(const NodePublic &key)> onPeerGone;
    // Connected (true) or lost (false).
    std::function<void(bool)> onConnection;
    std::function<void(std::string_view)> logf;
    std::chrono::milliseconds minBackoff{100};
    std::chrono::milliseconds maxBackoff{10000};
    std::string userAgent = "gossway-client";
};

class RelayClient {
public:
    // Runs on the given context, which must outlive the client's close().
    RelayClient(asio::io_context &io, RelayClientOptions options);
    ~RelayClient();
    RelayClient(const RelayClient &) = delete;
    RelayClient &operator=(const RelayClient &) = delete;

    void start();
    // Queues a packet for a key; false ("not sent") while not connected or
    // when the packet is too large. Any thread.
    bool send(const NodePublic &to, std::span<const uint8_t> packet);
    bool connected() const;
    // Why the last dial failed when the relay's certificate was refused
    // (starting with relayCertificateRefusedMessage); empty otherwise.
    std::string certificateRefusal() const;
    uint64_t connections() const; // successful connections so far
    void close();                 // any thread; no callbacks after it returns

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace gossway

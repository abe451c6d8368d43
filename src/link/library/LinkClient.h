#pragma once

// The dialing end of a link: parses the server's address, brings up its own
// engine and user-space stack (client mode), proves its key to the server
// through the relay, and opens TCP streams to the server's ports.

#include "link/library/ConnInfo.h"
#include "link/library/Context.h"
#include "link/library/DERPMapCache.h"
#include "link/library/EngineBackend.h"
#include "link/library/Netstack.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace gossway {

class Client {
public:
    // Configuration, set before the first call.
    Addr Server;
    NodePrivate Key; // all zero: a random identity, kept for the client's life
    std::function<void(std::string_view)> Logf;
    std::string DERPMapURL;
    std::shared_ptr<gossway::DERPMapCache> MapCache; // none: the memory cache

    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Starts when needed, then the admission handshake; the time until the
    // server's acknowledgement.
    Result<std::chrono::duration<double>> Ping(const Context &ctx);
    // A discovery ping of the server (after the handshake when not done yet).
    Result<EnginePingResult> DiscoPing(const Context &ctx);
    Result<std::unique_ptr<LinkStream>> DialTCPPort(const Context &ctx, uint16_t port);
    void Close();

    // The key in use (chosen on first need).
    NodePrivate nodeKey();
    std::shared_ptr<LocoBackend> backend();
    bool up() const { return m_upDone.load(); }

private:
    struct Ack {
        std::mutex m;
        std::condition_variable cv;
        bool raised = false;
        bool actionDone = false;
        // Refusals heard from the server; a ping waits for one newer than
        // those counted when it began, so an allow given since is not missed.
        uint64_t refusals = 0;
    };

    NodePrivate nodeKeyLocked();
    Result<void> initLocked();
    Result<void> ensureStarted(const Context &ctx);
    Result<std::chrono::duration<double>> ping(const Context &ctx);
    Result<void> sendMeow();

    std::mutex m_startMu;
    std::shared_ptr<LocoBackend> m_lb;
    ConnInfo m_ci;
    std::shared_ptr<Ack> m_meowWait = std::make_shared<Ack>();
    Address6 m_serverAddr{};
    NodePrivate m_key;
    bool m_started = false;
    std::atomic<bool> m_upDone{false};
};

} // namespace gossway

#include "link/library/RelayServer.h"

#include "link/library/RelayProtocol.h"
#include "link/library/RelayTls.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/rand.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace gossway {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr size_t maxRequestHeader = 8192;
constexpr size_t maxQueuedBytes = 4 * 1024 * 1024;
// Connections one key may hold at once (programs sharing a key, plus a
// reconnect whose old connection has not timed out yet); past it the oldest
// is closed.
constexpr size_t maxConnsPerKey = 8;
constexpr size_t readChunk = 64 * 1024;
// Buffers grown past this by a burst are released once drained.
constexpr size_t keptBufferCapacity = 1024 * 1024;

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// True for "GET /relay HTTP/1.1" with "Upgrade: gossway-relay".
bool isUpgradeRequest(std::string_view head)
{
    const auto eol = head.find("\r\n");
    if (eol == std::string_view::npos)
        return false;
    const std::string first = "GET " + std::string(relay::upgradePath) + " HTTP/1.1";
    if (head.substr(0, eol) != first)
        return false;
    size_t pos = eol + 2;
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos || end == pos)
            break;
        const std::string_view line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "upgrade") {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            if (lower(v) == relay::upgradeToken)
                return true;
        }
        pos = end + 2;
    }
    return false;
}

struct KeyLess {
    bool operator()(const NodePublic &a, const NodePublic &b) const { return a.less(b); }
};

} // namespace

struct RelayServer::Impl {
    RelayServerOptions opts;
    NodePublic pub;
    asio::io_context io;
    asio::ssl::context tlsContext{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    udp::socket stunSocket{io};
    std::array<uint8_t, 1500> stunBuffer{};
    udp::endpoint stunSender;
    std::thread thread;
    uint16_t boundPort = 0;     // read from other threads; set before the io thread starts
    uint16_t boundStunPort = 0;

    struct Conn;
    // Every connection of a key, oldest first. Two programs holding one key
    // (the app and the command-line tool with its exported key) both stay
    // connected and both receive what is sent to the key; each end drops
    // what is not for a peer of its own. Closing the older one instead would
    // have the two knock each other off in turn. io thread only.
    std::map<NodePublic, std::vector<std::shared_ptr<Conn>>, KeyLess> clients;

    mutable std::mutex statsMutex;
    RelayServerStats counters;

    void log(const std::string &line) const
    {
        if (opts.logf)
            opts.logf(line);
    }
    template <class F>
    void count(F f)
    {
        std::lock_guard lock(statsMutex);
        f(counters);
    }

    void accept();
    void receiveStun();
};

struct RelayServer::Impl::Conn : std::enable_shared_from_this<Conn> {
    Impl &srv;
    relay::TlsSocket tls;
    // Received bytes, frames parsed in place: rbuf[0, rlen) holds data.
    std::vector<uint8_t> rbuf;
    size_t rlen = 0;
    // Frames waiting to be sent, back to back, and those being sent: a whole
    // batch goes to the TLS stream in one write, so it is cut into full
    // records rather than one record and one system call per frame.
    std::vector<uint8_t> out;
    std::vector<uint8_t> sending;
    bool writing = false;
    bool closed = false;
    bool authenticated = false;
    NodePublic key;
    relay::Challenge challenge{};
    asio::steady_timer authTimer;
    asio::steady_timer keepAliveTimer;

    Conn(Impl &s, tcp::socket sock)
        : srv(s), tls(std::move(sock), s.tlsContext.native_handle()), authTimer(s.io), keepAliveTimer(s.io)
    {
    }

    void start()
    {
        auto self = shared_from_this();
        authTimer.expires_after(srv.opts.authTimeout);
        authTimer.async_wait([self](const asio::error_code &ec) {
            if (!ec && !self->authenticated) {
                self->srv.count([](auto &c) { ++c.refused; });
                self->close();
            }
        });
        tls.handshake(true, [self](const std::string &error) {
            if (!error.empty())
                return self->close();
            self->readRequest();
        });
    }

    // The upgrade request; bytes after it already belong to the frames.
    void readRequest()
    {
        if (closed)
            return;
        if (rbuf.size() < maxRequestHeader)
            rbuf.resize(maxRequestHeader);
        if (rlen >= maxRequestHeader)
            return close();
        auto self = shared_from_this();
        tls.readSome(rbuf.data() + rlen, maxRequestHeader - rlen, [self](const std::string &error, size_t n) {
            if (self->closed)
                return;
            if (!error.empty())
                return self->close();
            self->rlen += n;
            const std::string_view text(reinterpret_cast<const char *>(self->rbuf.data()), self->rlen);
            const auto end = text.find("\r\n\r\n");
            if (end == std::string_view::npos)
                return self->readRequest();
            if (!isUpgradeRequest(text.substr(0, end + 4))) {
                self->srv.count([](auto &c) { ++c.refused; });
                static const std::string refusal = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
                self->tls.writeAll(reinterpret_cast<const uint8_t *>(refusal.data()), refusal.size(),
                                   [self](const std::string &) { self->close(); });
                return;
            }
            const size_t headSize = end + 4;
            std::memmove(self->rbuf.data(), self->rbuf.data() + headSize, self->rlen - headSize);
            self->rlen -= headSize;
            const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(relay::upgradeToken)
                                      + "\r\nConnection: Upgrade\r\n\r\n";
            self->enqueue(std::span(reinterpret_cast<const uint8_t *>(reply.data()), reply.size()), true);
            RAND_bytes(self->challenge.data(), static_cast<int>(self->challenge.size()));
            self->enqueue(relay::encodeServerKey({self->srv.pub, self->challenge}), true);
            self->processFrames();
            self->readMore();
        });
    }
    void readMore()
    {
        if (closed)
            return;
        auto self = shared_from_this();
        if (rbuf.size() < rlen + readChunk)
            rbuf.resize(rlen + readChunk);
        tls.readSome(rbuf.data() + rlen, readChunk, [self](const std::string &error, size_t n) {
            if (self->closed)
                return;
            if (!error.empty())
                return self->close();
            self->rlen += n;
            self->processFrames();
            self->readMore();
        });
    }

    void processFrames()
    {
        size_t pos = 0;
        while (!closed) {
            const auto d = relay::decodeFrame(std::span(rbuf.data() + pos, rlen - pos));
            if (d.status == relay::FrameDecode::Status::NeedMore)
                break;
            if (d.status == relay::FrameDecode::Status::Invalid) {
                close();
                return;
            }
            handle(d.frame);
            pos += d.consumed;
        }
        if (closed)
            return;
        // Only a partial frame is left: move it to the front.
        if (pos > 0 && pos < rlen)
            std::memmove(rbuf.data(), rbuf.data() + pos, rlen - pos);
        rlen -= pos;
    }

    void handle(const relay::Frame &f)
    {
        if (!authenticated) {
            const auto info = f.type == relay::FrameType::ClientInfo ? relay::parseClientInfo(f.payload) : std::nullopt;
            if (!info || !relay::verifyClientInfo(*info, srv.opts.key, challenge)) {
                srv.count([](auto &c) { ++c.refused; });
                srv.log("relay: refused a client that did not prove its key");
                close();
                return;
            }
            authenticated = true;
            key = info->clientKey;
            authTimer.cancel();
            if (auto it = srv.clients.find(key); it != srv.clients.end() && !it->second.empty()) {
                srv.count([](auto &c) { ++c.sharedKey; });
                if (it->second.size() >= maxConnsPerKey) {
                    auto oldest = it->second.front();
                    oldest->close(); // takes itself out of the list
                }
            }
            srv.clients[key].push_back(shared_from_this());
            srv.count([&](auto &c) {
                ++c.authenticated;
                c.connectedKeys = srv.clients.size();
            });
            const uint8_t version = relay::ProtocolVersion;
            enqueue(relay::encodeFrame(relay::FrameType::ServerInfo, std::span(&version, 1)), true);
            scheduleKeepAlive();
            return;
        }
        if (f.type != relay::FrameType::SendPacket)
            return; // keep-alives and anything else a newer client may send
        const auto msg = relay::parsePacket(f.payload);
        if (!msg)
            return;
        auto it = srv.clients.find(msg->key);
        if (it == srv.clients.end() || it->second.empty()) {
            srv.count([](auto &c) { ++c.packetsToAbsent; });
            // Counted against the sender's queue: a client that floods absent
            // keys without reading cannot grow the server's memory.
            enqueue(relay::encodePeerGone({msg->key, 0}), false);
            return;
        }
        // The sender is stamped from the authenticated key, never from the
        // frame. Every connection of the receiving key gets the packet.
        const auto receivers = it->second;
        bool routed = false;
        for (const auto &receiver : receivers)
            routed = receiver->enqueuePacket(key, msg->packet) || routed;
        if (routed)
            srv.count([](auto &c) { ++c.packetsRouted; });
        else
            srv.count([](auto &c) { ++c.packetsDropped; });
    }

    void scheduleKeepAlive()
    {
        auto self = shared_from_this();
        keepAliveTimer.expires_after(srv.opts.keepAliveInterval);
        keepAliveTimer.async_wait([self](const asio::error_code &ec) {
            if (ec || self->closed)
                return;
            self->enqueue(relay::encodeFrame(relay::FrameType::KeepAlive, {}), true);
            self->scheduleKeepAlive();
        });
    }

    size_t queuedBytes() const { return out.size() + sending.size(); }

    // False when a packet was dropped because the receiver is too far behind.
    bool enqueue(std::span<const uint8_t> bytes, bool control)
    {
        if (closed || (!control && queuedBytes() > maxQueuedBytes))
            return false;
        out.insert(out.end(), bytes.begin(), bytes.end());
        scheduleWrite();
        return true;
    }
    bool enqueue(const std::vector<uint8_t> &bytes, bool control) { return enqueue(std::span(bytes), control); }

    // A RecvPacket frame from `from`, written straight into the queue.
    bool enqueuePacket(const NodePublic &from, std::span<const uint8_t> packet)
    {
        if (closed || queuedBytes() > maxQueuedBytes)
            return false;
        relay::appendPacketFrame(out, relay::FrameType::RecvPacket, from, packet);
        scheduleWrite();
        return true;
    }

    // The write starts once the frames in hand are all queued (the rest of
    // the current read), so that they leave together.
    void scheduleWrite()
    {
        if (writing)
            return;
        writing = true;
        asio::post(srv.io, [self = shared_from_this()] { self->writeSome(); });
    }

    void writeSome()
    {
        if (out.empty() || closed) {
            writing = false;
            return;
        }
        writing = true;
        sending.swap(out);
        out.clear();
        auto self = shared_from_this();
        tls.writeAll(sending.data(), sending.size(), [self](const std::string &error) {
            self->sending.clear();
            if (self->sending.capacity() > keptBufferCapacity)
                self->sending.shrink_to_fit();
            if (!error.empty())
                return self->close();
            self->writeSome();
        });
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        authTimer.cancel();
        keepAliveTimer.cancel();
        if (authenticated) {
            if (auto it = srv.clients.find(key); it != srv.clients.end()) {
                std::erase_if(it->second, [this](const auto &c) { return c.get() == this; });
                if (it->second.empty())
                    srv.clients.erase(it);
            }
            srv.count([&](auto &c) { c.connectedKeys = srv.clients.size(); });
        }
        tls.close();
        out.clear();
    }
};

void RelayServer::Impl::accept()
{
    acceptor.async_accept([this](const asio::error_code &ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            asio::error_code ignored;
            ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
            sock.set_option(tcp::no_delay(true), ignored);
            count([](auto &c) { ++c.accepted; });
            std::make_shared<Conn>(*this, std::move(sock))->start();
        }
        accept();
    });
}

void RelayServer::Impl::receiveStun()
{
    stunSocket.async_receive_from(asio::buffer(stunBuffer), stunSender, [this](const asio::error_code &ec, size_t n) {
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            if (auto tx = relay::stun::parseBindingRequest(std::span(stunBuffer.data(), n))) {
                const auto addr = stunSender.address();
                std::vector<uint8_t> ip;
                if (addr.is_v4()) {
                    const auto b = addr.to_v4().to_bytes();
                    ip.assign(b.begin(), b.end());
                } else if (addr.to_v6().is_v4_mapped()) {
                    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
                    ip.assign(b.begin(), b.end());
                } else {
                    const auto b = addr.to_v6().to_bytes();
                    ip.assign(b.begin(), b.end());
                }
                auto reply = std::make_shared<std::vector<uint8_t>>(relay::stun::bindingResponse(*tx, ip, stunSender.port()));
                stunSocket.async_send_to(asio::buffer(*reply), stunSender, [reply](const asio::error_code &, size_t) {});
                count([](auto &c) { ++c.stunAnswered; });
            }
        }
        receiveStun();
    });
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerOptions options)
{
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(options);
    if (impl->opts.key.isZero())
        return fail("relay server: no server key");
    impl->pub = publicOf(impl->opts.key);
    asio::error_code ec;
    impl->tlsContext.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                                     | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                                     | asio::ssl::context::no_tlsv1_1,
                                 ec);
    impl->tlsContext.use_certificate_chain_file(impl->opts.certificateChainFile, ec);
    if (ec)
        return fail("relay server: reading certificate " + impl->opts.certificateChainFile + ": " + ec.message());
    impl->tlsContext.use_private_key_file(impl->opts.privateKeyFile, asio::ssl::context::pem, ec);
    if (ec)
        return fail("relay server: reading TLS key " + impl->opts.privateKeyFile + ": " + ec.message());

    const auto addr = asio::ip::make_address(impl->opts.listenAddress, ec);
    if (ec)
        return fail("relay server: invalid listen address " + impl->opts.listenAddress);
    const tcp::endpoint ep(addr, impl->opts.port);
    impl->acceptor.open(ep.protocol(), ec);
    // asio opens sockets inheritable: a program this process starts must not
    // keep the relay's port (a restarted relay could not bind it).
    if (!ec)
        ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec)
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        impl->acceptor.bind(ep, ec);
    if (!ec)
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail("relay server: listening on " + impl->opts.listenAddress + ": " + ec.message());
    if (impl->opts.stun) {
        const udp::endpoint uep(addr, impl->opts.stunPort);
        impl->stunSocket.open(uep.protocol(), ec);
        if (!ec)
            ::fcntl(impl->stunSocket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (!ec)
            impl->stunSocket.bind(uep, ec);
        if (ec)
            return fail("relay server: STUN port: " + ec.message());
        impl->receiveStun();
    }
    impl->boundPort = impl->acceptor.local_endpoint(ec).port();
    if (impl->opts.stun)
        impl->boundStunPort = impl->stunSocket.local_endpoint(ec).port();
    impl->accept();
    Impl *raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer()
{
    // Closing happens on the io thread; the connections die with the context.
    asio::post(m_impl->io, [impl = m_impl.get()] {
        asio::error_code ignored;
        impl->acceptor.close(ignored);
        impl->stunSocket.close(ignored);
        auto clients = std::move(impl->clients);
        for (auto &[k, conns] : clients)
            for (auto &c : conns)
                c->close();
        impl->io.stop();
    });
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

uint16_t RelayServer::port() const { return m_impl->boundPort; }

uint16_t RelayServer::stunPort() const { return m_impl->boundStunPort; }

NodePublic RelayServer::publicKey() const { return m_impl->pub; }

RelayServerStats RelayServer::stats() const
{
    std::lock_guard lock(m_impl->statsMutex);
    return m_impl->counters;
}

bool RelayServer::isConnected(const NodePublic &key) const
{
    std::promise<bool> p;
    auto f = p.get_future();
    asio::post(m_impl->io, [&] { p.set_value(m_impl->clients.contains(key)); });
    return f.get();
}

} // namespace gossway

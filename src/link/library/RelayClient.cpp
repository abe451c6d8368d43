#include "link/library/RelayClient.h"

#include "link/library/CaFile.h"
#include "link/library/LinkSettings.h"

#include "link/library/RelayProtocol.h"
#include "link/library/RelayTls.h"
#include "link/library/SendBatch.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <cstring>
#include <future>
#include <mutex>
#include <optional>

namespace gossway {

namespace {

using tcp = asio::ip::tcp;

constexpr size_t maxResponseHeader = 8192;
constexpr size_t maxPendingBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds connectTimeout{10};
constexpr size_t readChunk = 64 * 1024;
// Buffers grown past this by a burst are released once drained. It covers a
// full queue, so a steady stream reuses its buffers instead of growing them
// afresh (and copying what they hold) for every burst.
constexpr size_t keptBufferCapacity = maxPendingBytes + 2 * (relay::FrameHeaderSize + relay::MaxFramePayload);

bool isIpLiteral(const std::string &host)
{
    asio::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

} // namespace

struct RelayClient::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context &io;
    RelayClientOptions opts;
    asio::ssl::context tlsContext{asio::ssl::context::tls_client};
    bool insecure = false;
    asio::steady_timer retryTimer;
    std::chrono::milliseconds backoff;

    // One connection attempt and, once admitted, the connection.
    struct Session {
        explicit Session(Impl &c) : tls(c.io, c.tlsContext.native_handle()), resolver(c.io), deadline(c.io) {}
        relay::TlsSocket tls;
        tcp::resolver resolver;
        asio::steady_timer deadline;
        // Received bytes, frames parsed in place: rbuf[0, rlen) holds data.
        std::vector<uint8_t> rbuf;
        size_t rlen = 0;
        // The frames being written, back to back.
        std::vector<uint8_t> sending;
        bool writing = false;
        bool dead = false;
        bool admitted = false;
    };
    std::shared_ptr<Session> session; // io thread only

    mutable std::mutex mutex; // guards the fields below
    bool closed = false;
    bool isConnected = false;
    uint64_t connectionCount = 0;
    // Frames send() queued, back to back, for the io thread to take at once.
    std::vector<uint8_t> pending;
    bool flushPosted = false;
    std::string caError; // told with each failed dial
    std::string certificateRefusal; // of the last dial, when the certificate was refused

    Impl(asio::io_context &c, RelayClientOptions o)
        : io(c), opts(std::move(o)), retryTimer(c), backoff(opts.minBackoff)
    {
        insecure = opts.node.InsecureForTests && nodeIsLoopback(opts.node);
        if (insecure) {
            tlsContext.set_verify_mode(asio::ssl::verify_none);
        } else {
            tlsContext.set_default_verify_paths();
            // A private CA the user named is trusted beside the system's roots.
            if (const std::string ca = settings::caFile(); !ca.empty()) {
                auto pem = readCAFile(ca);
                Result<void> added = pem ? addCACertificates(tlsContext.native_handle(), *pem, ca)
                                         : Result<void>(Unexpected(pem.error()));
                if (!added)
                    caError = "relay: " + added.error().message;
            }
            tlsContext.set_verify_mode(asio::ssl::verify_peer);
        }
        SSL_CTX_set_min_proto_version(tlsContext.native_handle(), TLS1_2_VERSION);
    }

    void log(const std::string &line)
    {
        if (opts.logf)
            opts.logf(line);
    }
    bool isClosed()
    {
        std::lock_guard lock(mutex);
        return closed;
    }

    void dial()
    {
        if (isClosed())
            return;
        auto s = std::make_shared<Session>(*this);
        session = s;
        auto self = shared_from_this();
        s->deadline.expires_after(connectTimeout);
        s->deadline.async_wait([self, s](const asio::error_code &ec) {
            if (!ec && !s->admitted)
                self->fail(s, "relay: connecting timed out");
        });
        const std::string host = !opts.node.IPv4.empty() ? opts.node.IPv4
                                 : !opts.node.IPv6.empty() ? opts.node.IPv6
                                                           : opts.node.HostName;
        const std::string port = std::to_string(opts.node.DERPPort > 0 && opts.node.DERPPort < 65536 ? opts.node.DERPPort : 443);
        s->resolver.async_resolve(host, port, [self, s](const asio::error_code &ec, tcp::resolver::results_type results) {
            if (ec)
                return self->fail(s, "relay: resolving: " + ec.message());
            asio::async_connect(s->tls.socket(), results, [self, s](const asio::error_code &ec2, const tcp::endpoint &) {
                if (ec2)
                    return self->fail(s, "relay: connecting: " + ec2.message());
                // asio opens sockets without close-on-exec: a program this
                // process starts must not inherit the relay connection.
                ::fcntl(s->tls.socket().native_handle(), F_SETFD, FD_CLOEXEC);
                self->handshake(s);
            });
        });
    }

    void handshake(const std::shared_ptr<Session> &s)
    {
        asio::error_code ignored;
        s->tls.socket().set_option(tcp::no_delay(true), ignored);
        SSL *ssl = s->tls.native();
        const std::string &name = opts.node.HostName;
        if (ssl && !name.empty() && !isIpLiteral(name))
            SSL_set_tlsext_host_name(ssl, name.c_str());
        if (ssl && !insecure) {
            // The certificate must name the relay: its host name, or the IP
            // address when that is what the map gives.
            const std::string expected = !opts.node.CertName.empty() ? opts.node.CertName : name;
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            const bool named = !expected.empty()
                               && (isIpLiteral(expected)
                                       ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expected.c_str()) == 1
                                       : SSL_set1_host(ssl, expected.c_str()) == 1);
            if (!named)
                return fail(s, "relay: TLS: no name to verify the relay's certificate against");
        }
        auto self = shared_from_this();
        s->tls.handshake(false, [self, s](const std::string &error) {
            if (!error.empty()) {
                SSL *ssl = s->tls.native();
                const long verified = ssl && !self->insecure ? SSL_get_verify_result(ssl) : X509_V_OK;
                if (verified != X509_V_OK) {
                    std::lock_guard lock(self->mutex);
                    self->certificateRefusal = std::string(relayCertificateRefusedMessage) + " ("
                                               + X509_verify_cert_error_string(verified) + ")"
                                               + (self->caError.empty() ? "" : "; " + self->caError);
                }
                return self->fail(s, "relay: TLS: " + error + (self->caError.empty() ? "" : " (" + self->caError + ")"));
            }
            auto request = std::make_shared<std::string>(
                "GET " + std::string(relay::upgradePath) + " HTTP/1.1\r\nHost: " + self->opts.node.HostName
                + "\r\nUser-Agent: " + self->opts.userAgent + "\r\nUpgrade: " + std::string(relay::upgradeToken)
                + "\r\nConnection: Upgrade\r\n\r\n");
            s->tls.writeAll(reinterpret_cast<const uint8_t *>(request->data()), request->size(),
                            [self, s, request](const std::string &error2) {
                                if (!error2.empty())
                                    return self->fail(s, "relay: sending upgrade: " + error2);
                                self->readUpgrade(s);
                            });
        });
    }

    // The server's answer to the upgrade; bytes after it are frames.
    void readUpgrade(const std::shared_ptr<Session> &s)
    {
        if (s->dead)
            return;
        auto self = shared_from_this();
        if (s->rbuf.size() < maxResponseHeader)
            s->rbuf.resize(maxResponseHeader);
        if (s->rlen >= maxResponseHeader)
            return fail(s, "relay: reading upgrade: answer too long");
        s->tls.readSome(s->rbuf.data() + s->rlen, maxResponseHeader - s->rlen,
                        [self, s](const std::string &error, size_t n) {
                            if (s->dead)
                                return;
                            if (!error.empty())
                                return self->fail(s, "relay: reading upgrade: " + error);
                            s->rlen += n;
                            const std::string_view text(reinterpret_cast<const char *>(s->rbuf.data()), s->rlen);
                            const auto end = text.find("\r\n\r\n");
                            if (end == std::string_view::npos)
                                return self->readUpgrade(s);
                            if (text.rfind("HTTP/1.1 101", 0) != 0)
                                return self->fail(s, "relay: server refused the upgrade");
                            const size_t headSize = end + 4;
                            std::memmove(s->rbuf.data(), s->rbuf.data() + headSize, s->rlen - headSize);
                            s->rlen -= headSize;
                            self->processFrames(s);
                            self->readMore(s);
                        });
    }

    void readMore(const std::shared_ptr<Session> &s)
    {
        if (s->dead)
            return;
        auto self = shared_from_this();
        if (s->rbuf.size() < s->rlen + readChunk)
            s->rbuf.resize(s->rlen + readChunk);
        s->tls.readSome(s->rbuf.data() + s->rlen, readChunk, [self, s](const std::string &error, size_t n) {
            if (s->dead)
                return;
            if (!error.empty())
                return self->fail(s, "relay: connection lost: " + error);
            s->rlen += n;
            self->processFrames(s);
            self->readMore(s);
        });
    }

    void processFrames(const std::shared_ptr<Session> &s)
    {
        // The packets of one read reach the stack together.
        SendBatch batch;
        size_t pos = 0;
        while (!s->dead) {
            const auto d = relay::decodeFrame(std::span(s->rbuf.data() + pos, s->rlen - pos));
            if (d.status == relay::FrameDecode::Status::NeedMore)
                break;
            if (d.status == relay::FrameDecode::Status::Invalid)
                return fail(s, "relay: invalid frame from server");
            pos += d.consumed;
            handle(s, d.frame);
        }
        if (s->dead)
            return;
        // Only a partial frame is left: move it to the front.
        if (pos > 0 && pos < s->rlen)
            std::memmove(s->rbuf.data(), s->rbuf.data() + pos, s->rlen - pos);
        s->rlen -= pos;
    }

    void handle(const std::shared_ptr<Session> &s, const relay::Frame &f)
    {
        switch (f.type) {
        case relay::FrameType::ServerKey: {
            const auto m = relay::parseServerKey(f.payload);
            if (!m || s->admitted)
                return fail(s, "relay: invalid server key");
            write(s, relay::makeClientInfo(opts.key, m->serverKey, m->challenge));
            return;
        }
        case relay::FrameType::ServerInfo:
            if (s->admitted)
                return;
            s->admitted = true;
            s->deadline.cancel();
            backoff = opts.minBackoff;
            {
                std::lock_guard lock(mutex);
                if (closed)
                    return;
                isConnected = true;
                ++connectionCount;
                certificateRefusal.clear();
            }
            if (opts.onConnection)
                opts.onConnection(true);
            flush();
            return;
        case relay::FrameType::RecvPacket:
            if (!s->admitted)
                return fail(s, "relay: packet before admission");
            if (const auto m = relay::parsePacket(f.payload); m && opts.onPacket && !isClosed())
                opts.onPacket(m->key, m->packet);
            return;
        case relay::FrameType::PeerGone:
            if (const auto m = relay::parsePeerGone(f.payload); m && opts.onPeerGone && !isClosed())
                opts.onPeerGone(m->key);
            return;
        default:
            return; // keep-alives and frames of newer servers
        }
    }

    // Frames for the connection, back to back (io thread only): a whole
    // batch goes to the TLS stream in one write, so it is cut into full
    // records rather than one record and one system call per frame.
    std::vector<uint8_t> writeQueue;

    void write(const std::shared_ptr<Session> &s, const std::vector<uint8_t> &bytes)
    {
        writeQueue.insert(writeQueue.end(), bytes.begin(), bytes.end());
        if (!s->writing)
            writeSome(s);
    }

    void writeSome(const std::shared_ptr<Session> &s)
    {
        if (s->dead)
            return;
        if (writeQueue.empty()) {
            // Frames send() queued meanwhile go in the next write at once.
            {
                std::lock_guard lock(mutex);
                writeQueue.swap(pending);
                flushPosted = false;
            }
            if (writeQueue.empty()) {
                s->writing = false;
                return;
            }
        }
        s->writing = true;
        s->sending.swap(writeQueue);
        writeQueue.clear();
        auto self = shared_from_this();
        s->tls.writeAll(s->sending.data(), s->sending.size(), [self, s](const std::string &error) {
            s->sending.clear();
            if (s->sending.capacity() > keptBufferCapacity)
                s->sending.shrink_to_fit();
            if (!error.empty())
                return self->fail(s, "relay: sending: " + error);
            self->writeSome(s);
        });
    }

    // Moves what send() queued onto the connection.
    void flush()
    {
        {
            std::lock_guard lock(mutex);
            if (!session || !session->admitted || session->dead) {
                flushPosted = false;
                pending.clear();
                return;
            }
        }
        // A running write takes them when it ends; until then send() posts
        // no further flush.
        if (!session->writing)
            writeSome(session);
    }

    void fail(const std::shared_ptr<Session> &s, const std::string &why)
    {
        if (s->dead)
            return;
        s->dead = true;
        s->deadline.cancel();
        s->resolver.cancel();
        s->tls.close();
        if (session == s) {
            session.reset();
            writeQueue.clear();
        }
        bool wasConnected = false;
        bool isShut = false;
        {
            std::lock_guard lock(mutex);
            wasConnected = isConnected;
            isConnected = false;
            pending.clear();
            flushPosted = false;
            isShut = closed;
        }
        if (isShut)
            return;
        log(why);
        if (wasConnected && opts.onConnection)
            opts.onConnection(false);
        // Redial after a randomised, growing pause.
        uint32_t r = 0;
        RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r);
        const auto half = backoff / 2;
        const auto delay = half + std::chrono::milliseconds(half.count() > 0 ? r % uint32_t(half.count() + 1) : 0);
        backoff = std::min(opts.maxBackoff, backoff * 2);
        auto self = shared_from_this();
        retryTimer.expires_after(delay);
        retryTimer.async_wait([self](const asio::error_code &ec) {
            if (!ec)
                self->dial();
        });
    }

    void shutdownOnIo()
    {
        retryTimer.cancel();
        if (session) {
            auto s = session;
            s->dead = true;
            s->deadline.cancel();
            s->resolver.cancel();
            s->tls.close();
            session.reset();
        }
        writeQueue.clear();
    }
};

RelayClient::RelayClient(asio::io_context &io, RelayClientOptions options)
    : m_impl(std::make_shared<Impl>(io, std::move(options)))
{
}

RelayClient::~RelayClient() { close(); }

void RelayClient::start()
{
    asio::post(m_impl->io, [impl = m_impl] { impl->dial(); });
}

bool RelayClient::send(const NodePublic &to, std::span<const uint8_t> packet)
{
    if (packet.size() > relay::MaxPacketSize)
        return false;
    bool post = false;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed || !m_impl->isConnected || m_impl->pending.size() > maxPendingBytes)
            return false;
        relay::appendPacketFrame(m_impl->pending, relay::FrameType::SendPacket, to, packet);
        post = !m_impl->flushPosted;
        m_impl->flushPosted = true;
    }
    if (post)
        asio::post(m_impl->io, [impl = m_impl] { impl->flush(); });
    return true;
}

bool RelayClient::connected() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->isConnected;
}

std::string RelayClient::certificateRefusal() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->certificateRefusal;
}

uint64_t RelayClient::connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->connectionCount;
}

void RelayClient::close()
{
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        m_impl->closed = true;
        m_impl->isConnected = false;
        m_impl->pending.clear();
    }
    if (m_impl->io.get_executor().running_in_this_thread() || m_impl->io.stopped()) {
        m_impl->shutdownOnIo();
        return;
    }
    // Wait for the io thread so that no callback runs after this returns.
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(m_impl->io, [impl = m_impl, &done] {
        impl->shutdownOnIo();
        done.set_value();
    });
    f.wait();
}

} // namespace gossway

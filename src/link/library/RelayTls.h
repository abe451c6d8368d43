#pragma once

// TLS straight over a non-blocking TCP socket, driven by an io_context: the
// relay client and server read and write through it. OpenSSL reads and
// writes the socket itself, so a packet's bytes are copied once on the way
// in (kernel to record buffer, decrypted in place, then out to the caller)
// and once on the way out, and one read takes every record that has arrived
// (up to the caller's buffer) rather than one record per call. Every member
// runs on the io thread; completions are posted, never run inline.

#include <asio.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace gossway::relay {

class TlsSocket {
public:
    using tcp = asio::ip::tcp;
    // Empty on success, else why the operation failed.
    using Done = std::function<void(const std::string &error)>;
    using ReadDone = std::function<void(const std::string &error, size_t n)>;

    // Records are read ahead into a buffer this large.
    static constexpr size_t readAhead = 64 * 1024;
    static constexpr size_t writeBatch = 64 * 1024;

    TlsSocket(tcp::socket socket, SSL_CTX *context) : m_socket(std::move(socket)) { setUp(context); }
    TlsSocket(asio::io_context &io, SSL_CTX *context) : m_socket(io) { setUp(context); }
    ~TlsSocket()
    {
        if (m_ssl)
            SSL_free(m_ssl);
    }
    TlsSocket(const TlsSocket &) = delete;
    TlsSocket &operator=(const TlsSocket &) = delete;

    tcp::socket &socket() { return m_socket; }
    SSL *native() { return m_ssl; }

    // The handshake, once the socket is connected. `done` gets "" or why it
    // failed (certificate checks included).
    void handshake(bool server, Done done)
    {
        if (!m_ssl)
            return post(std::move(done), "cannot set up TLS");
        asio::error_code ec;
        m_socket.non_blocking(true, ec);
        if (ec || !attachSocket())
            return post(std::move(done), "cannot set up TLS");
        if (server)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
        stepHandshake(std::make_shared<Done>(std::move(done)));
    }

    // Reads what has arrived, at least one byte and at most `size`.
    void readSome(uint8_t *buffer, size_t size, ReadDone done)
    {
        stepRead(buffer, size, std::make_shared<ReadDone>(std::move(done)));
    }

    // Writes all `size` bytes; the buffer must stay untouched until `done`.
    // Records are gathered into sends of up to `writeBatch` bytes, so a burst
    // costs the kernel a few large segments rather than one per record.
    void writeAll(const uint8_t *data, size_t size, Done done)
    {
        stepWrite(data, size, std::make_shared<Done>(std::move(done)));
    }

    // Ends the connection without a close alert; pending operations end
    // with an error.
    void close()
    {
        asio::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

private:
    void setUp(SSL_CTX *context)
    {
        m_ssl = SSL_new(context);
        if (m_ssl) {
            SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_read_ahead(m_ssl, 1);
            SSL_set_default_read_buffer_len(m_ssl, readAhead);
        }
    }

    // Reads straight from the socket; writes through a buffer in front of it.
    bool attachSocket()
    {
        const int fd = static_cast<int>(m_socket.native_handle());
        BIO *raw = BIO_new_socket(fd, BIO_NOCLOSE);
        BIO *buffer = BIO_new(BIO_f_buffer());
        if (!raw || !buffer || BIO_set_write_buffer_size(buffer, writeBatch) != 1 || BIO_up_ref(raw) != 1) {
            BIO_free(buffer);
            BIO_free(raw);
            return false;
        }
        BIO_push(buffer, raw);
        SSL_set0_rbio(m_ssl, raw);
        SSL_set0_wbio(m_ssl, buffer);
        m_wbio = buffer;
        return true;
    }

    template <class H, class... A>
    void post(H handler, A... args)
    {
        asio::post(m_socket.get_executor(), [h = std::move(handler), args...] { h(args...); });
    }

    // What a failed call means: "" to wait for the socket (and which way),
    // else the error.
    enum class Wait { None, Read, Write };
    struct Outcome {
        Wait wait = Wait::None;
        std::string error;
    };
    Outcome classify(int result)
    {
        const int e = SSL_get_error(m_ssl, result);
        if (e == SSL_ERROR_WANT_READ)
            return {Wait::Read, {}};
        if (e == SSL_ERROR_WANT_WRITE)
            return {Wait::Write, {}};
        if (e == SSL_ERROR_ZERO_RETURN)
            return {Wait::None, "end of stream"};
        const unsigned long code = ERR_get_error();
        if (code != 0) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            const char *reason = ERR_reason_error_string(code);
            return {Wait::None, reason ? reason : text};
        }
        if (e == SSL_ERROR_SYSCALL)
            return {Wait::None, errno != 0 ? std::string(std::strerror(errno)) : "end of stream"};
        return {Wait::None, "TLS error"};
    }

    template <class F>
    void waitFor(Wait w, F retry)
    {
        m_socket.async_wait(w == Wait::Read ? tcp::socket::wait_read : tcp::socket::wait_write,
                            [retry = std::move(retry)](const asio::error_code &ec) { retry(ec); });
    }

    void stepHandshake(std::shared_ptr<Done> done)
    {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1)
            return post([done] { (*done)(""); });
        const Outcome o = classify(r);
        if (o.wait == Wait::None)
            return post([done, error = o.error] { (*done)(error); });
        waitFor(o.wait, [this, done](const asio::error_code &ec) {
            if (ec)
                return (*done)(ec.message());
            stepHandshake(done);
        });
    }

    void stepRead(uint8_t *buffer, size_t size, std::shared_ptr<ReadDone> done)
    {
        size_t total = 0;
        while (total < size) {
            ERR_clear_error();
            errno = 0;
            size_t n = 0;
            const int r = SSL_read_ex(m_ssl, buffer + total, size - total, &n);
            if (r == 1) {
                total += n;
                continue;
            }
            const Outcome o = classify(r);
            if (total > 0)
                break; // what arrived first; an error shows again on the next read
            if (o.wait == Wait::None)
                return post([done, error = o.error] { (*done)(error, 0); });
            return waitFor(o.wait, [this, buffer, size, done](const asio::error_code &ec) {
                if (ec)
                    return (*done)(ec.message(), 0);
                stepRead(buffer, size, done);
            });
        }
        post([done, total] { (*done)("", total); });
    }

    void stepWrite(const uint8_t *data, size_t size, std::shared_ptr<Done> done)
    {
        while (size > 0) {
            ERR_clear_error();
            errno = 0;
            size_t n = 0;
            const int r = SSL_write_ex(m_ssl, data, size, &n);
            if (r == 1) {
                data += n;
                size -= n;
                continue;
            }
            const Outcome o = classify(r);
            if (o.wait == Wait::None)
                return post([done, error = o.error] { (*done)(error); });
            // A retry repeats the same call, as OpenSSL requires.
            return waitFor(o.wait, [this, data, size, done](const asio::error_code &ec) {
                if (ec)
                    return (*done)(ec.message());
                stepWrite(data, size, done);
            });
        }
        stepFlush(done);
    }

    // Sends what the write buffer still holds.
    void stepFlush(std::shared_ptr<Done> done)
    {
        errno = 0;
        if (BIO_flush(m_wbio) == 1)
            return post([done] { (*done)(""); });
        if (!BIO_should_retry(m_wbio)) {
            const std::string error = errno != 0 ? std::string(std::strerror(errno)) : "cannot send";
            return post([done, error] { (*done)(error); });
        }
        waitFor(Wait::Write, [this, done](const asio::error_code &ec) {
            if (ec)
                return (*done)(ec.message());
            stepFlush(done);
        });
    }

    tcp::socket m_socket;
    SSL *m_ssl = nullptr;
    BIO *m_wbio = nullptr; // owned by m_ssl
};

} // namespace gossway::relay

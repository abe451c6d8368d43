#include "link/library/CaFile.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace gossway {

namespace {

constexpr off_t kMaxCAFileBytes = 1 << 20;

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Result<std::string> readCAFile(const std::string &path)
{
    const std::string named = "the CA file " + path;
    // Non-blocking, so that opening a FIFO returns at once; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0)
        return fail("can't read " + named + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return fail("can't read " + named + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(named + " is not a regular file; give a PEM file of CA certificates");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return fail(named + " belongs to another user, who could make the link trust any server; use a copy of "
                            "your own");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(named + " can be changed by other users, who could make the link trust any server; make it "
                            "writable only by you (chmod go-w " + path + ")");
    if (st.st_size > kMaxCAFileBytes)
        return fail(named + " is larger than 1 MiB; give a PEM file of CA certificates");
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("can't read " + named + ": " + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

Result<void> addCACertificates(SSL_CTX *ctx, const std::string &pem, const std::string &path)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return fail("can't read the CA file " + path + ": out of memory");
    std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO) *)> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
        [](STACK_OF(X509_INFO) *s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    if (infos)
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i)
            if (X509 *cert = sk_X509_INFO_value(infos.get(), i)->x509; cert && X509_STORE_add_cert(store, cert) == 1)
                ++added;
    if (added == 0)
        return fail("the CA file " + path + " holds no PEM certificate");
    return {};
}

} // namespace gossway

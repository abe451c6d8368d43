// gossway-relay: a relay server of the link, with its STUN port.
//
//   gossway-relay --cert FILE --tls-key FILE --key-file FILE
//                 [--listen ADDRESS] [--port N] [--stun-port N] [--no-stun]
//
// The node key file holds "privkey:" and 64 hex digits; it is created (mode
// 0600) when missing. Once listening, one line goes to standard output:
// "listening port=P stun=S key=nodekey:…". SIGINT or SIGTERM stops it.

#include "link/library/Keys.h"
#include "link/library/RelayServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace gossway;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: gossway-relay --cert FILE --tls-key FILE --key-file FILE [--listen ADDRESS] "
                         "[--port N] [--stun-port N] [--no-stun]\n");
    return 2;
}

bool parsePort(const char *text, uint16_t &out)
{
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != 0 || v < 0 || v > 65535)
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// Reads the node key, or makes one and stores it readable by the owner only.
Result<NodePrivate> loadOrCreateKey(const std::string &path)
{
    std::ifstream in(path);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        auto key = NodePrivate::parseText(text);
        if (!key)
            return wrap("reading " + path + ": ", key.error());
        return *key;
    }
    const NodePrivate key = newNodePrivate();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("creating " + path + ": " + std::strerror(errno));
    const std::string text = key.text() + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        return fail("writing " + path);
    return key;
}

} // namespace

int main(int argc, char **argv)
{
    RelayServerOptions o;
    o.listenAddress = "0.0.0.0";
    o.port = 443;
    o.stunPort = 3478;
    std::string keyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--cert" && hasValue)
            o.certificateChainFile = argv[++i];
        else if (a == "--tls-key" && hasValue)
            o.privateKeyFile = argv[++i];
        else if (a == "--key-file" && hasValue)
            keyFile = argv[++i];
        else if (a == "--listen" && hasValue)
            o.listenAddress = argv[++i];
        else if (a == "--port" && hasValue) {
            if (!parsePort(argv[++i], o.port))
                return usage();
        } else if (a == "--stun-port" && hasValue) {
            if (!parsePort(argv[++i], o.stunPort))
                return usage();
        } else if (a == "--no-stun")
            o.stun = false;
        else
            return usage();
    }
    if (o.certificateChainFile.empty() || o.privateKeyFile.empty() || keyFile.empty())
        return usage();
    auto key = loadOrCreateKey(keyFile);
    if (!key) {
        std::fprintf(stderr, "gossway-relay: %s\n", key.error().message.c_str());
        return 1;
    }
    o.key = *key;
    o.logf = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };

    // Signals are taken synchronously below, never by a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto server = RelayServer::start(std::move(o));
    if (!server) {
        std::fprintf(stderr, "gossway-relay: %s\n", server.error().message.c_str());
        return 1;
    }
    std::printf("listening port=%u stun=%u key=%s\n", unsigned((*server)->port()), unsigned((*server)->stunPort()),
                (*server)->publicKey().text().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

// Throughput of the SSH client layer beside the OpenSSH client on the same
// server in the same run: connection set-up, commands per second on one
// connection and direct-tcpip on loopback; exec output, SFTP download and
// SFTP upload on loopback and behind a proxy that adds 50 ms and 200 ms of
// round trip. Prints one figure line each:
//
//   figure: <name> ours=<v> <unit> ref=<v> <unit> ratio=<ours/ref>
//   figure: <name> FAILED: <why>
//
// Any failed call (ours or the reference's) fails its figure, and the program
// then exits with status 1 after the remaining figures.
//
//   build/bench/ssh/bench_ssh [--size-mb N] [--only TEXT]
//
// N: the loopback exec size in MiB (512; the other transfers scale from it);
// TEXT: run only the figures whose names contain it. Each transfer figure is
// the best of three rounds, ours and OpenSSH's alternating.
#include "../support/TimeProcess.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SftpClient.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ssh;
using kestrow::test::TestHost;

namespace {

using bench::Measured;
using bench::timeProcess;
int g_failedFigures = 0;
QString g_only;

bool wanted(const QString &name)
{
    return name.contains(g_only);
}

void figure(const QString &name, const Measured &ours, const Measured &ref, const char *unit)
{
    if (!ours || !ref) {
        const QString why = !ours ? QStringLiteral("ours: %1").arg(ours.error())
                                  : QStringLiteral("reference: %1").arg(ref.error());
        std::printf("figure: %s FAILED: %s\n", qPrintable(name), qPrintable(why.simplified()));
        ++g_failedFigures;
    } else {
        std::printf("figure: %s ours=%.1f %s ref=%.1f %s ratio=%.2f\n", qPrintable(name), *ours, unit, *ref, unit,
                    *ref > 0 ? *ours / *ref : 0.0);
    }
    std::fflush(stdout);
}

// Bytes over the time a transfer took beyond its set-up, in MB/s.
Measured rate(qint64 bytes, const Measured &total, const Measured &setup)
{
    if (!total)
        return total;
    if (!setup)
        return setup;
    return bytes / std::max(1e-3, *total - *setup) / 1e6;
}

// Reads a channel to its end: the bytes of standard output, or why it failed.
QCoro::Task<std::expected<qint64, QString>> drain(std::shared_ptr<SshChannel> ch)
{
    qint64 total = 0;
    QByteArray err;
    for (;;) {
        auto chunk = co_await ch->read();
        if (!chunk)
            co_return std::unexpected(chunk.error().message);
        if (!*chunk)
            break;
        if ((*chunk)->isStderr)
            err += (*chunk)->data.left(200 - err.size()); // enough to say why
        else
            total += (*chunk)->data.size();
    }
    if (const auto status = ch->exitStatus(); status && *status != 0)
        co_return std::unexpected(QStringLiteral("exit status %1: %2").arg(QString::number(*status), QString::fromUtf8(err)));
    co_return total;
}

// Seconds for one exec channel from its opening to its end, its output
// checked to be `expected` bytes.
Measured timeExec(SshClient &client, const QByteArray &command, qint64 expected)
{
    QElapsedTimer t;
    t.start();
    auto ch = kestrow::test::runTask(client.openExec(command));
    if (!ch)
        return std::unexpected(ch.error().message);
    auto got = kestrow::test::runTask(drain(*ch));
    if (!got)
        return std::unexpected(got.error());
    if (*got != expected)
        return std::unexpected(QStringLiteral("got %1 of %2 bytes").arg(*got).arg(expected));
    return t.nsecsElapsed() / 1e9;
}

// A TCP proxy on 127.0.0.1 that holds every piece it receives for half the
// round trip before passing it on, in each direction, with no limit on the
// rate: a long fat path on loopback. Everything it starts ends in its
// destructor.
class DelayProxy {
public:
    DelayProxy(int targetPort, std::chrono::milliseconds roundTrip) : m_target(targetPort), m_oneWay(roundTrip / 2)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listener, 16);
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~DelayProxy()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
        std::lock_guard lock(m_mutex);
        for (auto &c : m_connections) {
            for (Pipe *p : {&c.up, &c.down}) {
                {
                    std::lock_guard l(p->mutex);
                    p->stop = true;
                }
                p->changed.notify_all();
            }
            ::shutdown(c.client, SHUT_RDWR);
            ::shutdown(c.server, SHUT_RDWR);
            for (auto &t : c.threads)
                t.join();
            ::close(c.client);
            ::close(c.server);
        }
    }
    int port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPiece = 256 * 1024;
    static constexpr std::size_t kMaxHeld = 64 << 20; // a runaway guard, far above any SSH window

    struct Piece {
        Clock::time_point due;
        std::vector<char> bytes; // empty: the end of the stream
    };
    struct Pipe {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Piece> pieces;
        std::size_t held = 0;
        bool stop = false;
    };
    struct Connection {
        int client = -1, server = -1;
        Pipe up, down;
        std::vector<std::thread> threads;
    };

    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void acceptLoop()
    {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || m_stop) {
                if (client >= 0)
                    ::close(client);
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(m_target);
            if (::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            Connection &c = m_connections.emplace_back();
            c.client = client;
            c.server = server;
            c.threads.emplace_back([this, &c] { receive(c.client, c.up); });
            c.threads.emplace_back([this, &c] { deliver(c.up, c.server); });
            c.threads.emplace_back([this, &c] { receive(c.server, c.down); });
            c.threads.emplace_back([this, &c] { deliver(c.down, c.client); });
        }
    }

    void receive(int from, Pipe &pipe)
    {
        for (;;) {
            std::vector<char> buffer(kPiece);
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            buffer.resize(n > 0 ? std::size_t(n) : 0);
            std::unique_lock lock(pipe.mutex);
            pipe.changed.wait(lock, [&] { return pipe.stop || pipe.held < kMaxHeld; });
            if (pipe.stop)
                return;
            pipe.held += buffer.size();
            const bool end = buffer.empty();
            pipe.pieces.push_back({Clock::now() + m_oneWay, std::move(buffer)});
            pipe.changed.notify_all();
            if (end)
                return;
        }
    }

    void deliver(Pipe &pipe, int to)
    {
        for (;;) {
            std::unique_lock lock(pipe.mutex);
            pipe.changed.wait(lock, [&] { return pipe.stop || !pipe.pieces.empty(); });
            if (pipe.stop)
                return;
            const auto due = pipe.pieces.front().due;
            if (pipe.changed.wait_until(lock, due, [&] { return pipe.stop; }))
                return;
            Piece piece = std::move(pipe.pieces.front());
            pipe.pieces.pop_front();
            pipe.held -= piece.bytes.size();
            pipe.changed.notify_all();
            lock.unlock();
            if (piece.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (std::size_t sent = 0; sent < piece.bytes.size();) {
                const ssize_t n = ::send(to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += std::size_t(n);
            }
        }
    }

    int m_target;
    std::chrono::milliseconds m_oneWay;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::list<Connection> m_connections;
};

// A TCP server on 127.0.0.1 that sends `bytes` zeros to each client.
struct SourceServer {
    int fd = -1;
    int port = 0;
    qint64 bytes = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit SourceServer(qint64 n) : bytes(n)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            std::vector<char> zeros(1 << 20, 0);
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0 || stop)
                    return;
                qint64 left = bytes;
                while (left > 0) {
                    const ssize_t n = ::send(c, zeros.data(), size_t(std::min<qint64>(left, qint64(zeros.size()))), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    left -= n;
                }
                ::close(c);
            }
        });
    }
    ~SourceServer()
    {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

qint64 readAllFrom(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    std::vector<char> buf(1 << 20);
    qint64 total = 0;
    ssize_t n;
    while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0)
        total += n;
    ::close(s);
    return total;
}

QStringList withPort(QStringList ssh, int port)
{
    ssh[ssh.indexOf(QStringLiteral("-p")) + 1] = QString::number(port);
    return ssh;
}

// OpenSSH's sftp with the same login as `ssh`, running the batch file.
QStringList sftpCommand(QStringList ssh, const QString &batch)
{
    ssh[0] = QStringLiteral("sftp");
    ssh[ssh.indexOf(QStringLiteral("-p"))] = QStringLiteral("-P");
    ssh.insert(1, QStringLiteral("-q"));
    ssh.insert(1, batch);
    ssh.insert(1, QStringLiteral("-b"));
    return ssh;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
    return f.fileName();
}

QString sshError(const char *what, const SshError &e)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), e.message);
}

// Runs ours and the reference alternately, `kRounds` times each, and keeps
// the best of each: load from elsewhere on the machine then weighs on both
// alike. The first failure of either stands.
constexpr int kRounds = 3;

void bestOf(const QString &name, const std::function<Measured()> &ours, const std::function<Measured()> &ref)
{
    Measured bestOurs = 0.0, bestRef = 0.0;
    for (int i = 0; i < kRounds && bestOurs && bestRef; ++i) {
        const Measured o = ours();
        bestOurs = o ? Measured(std::max(*bestOurs, *o)) : o;
        const Measured r = ref();
        bestRef = r ? Measured(std::max(*bestRef, *r)) : r;
    }
    figure(name, bestOurs, bestRef, "MB/s");
}

// Exec output, SFTP download and SFTP upload over one path to the server
// (`port`: the server's own, or a delaying proxy's).
void transfers(const TestHost &host, SshConnectOptions o, int port, const QString &suffix, qint64 execBytes,
               qint64 sftpBytes, const QTemporaryDir &dir)
{
    o.port = port;
    const QStringList ssh = withPort(host.sshCommand(), port);
    auto connected = kestrow::test::runTask(SshClient::connect(o));
    if (!connected) {
        const Measured failed = std::unexpected(sshError("connect", connected.error()));
        for (const char *name : {"ssh_exec_throughput", "sftp_download", "sftp_upload"})
            figure(QLatin1String(name) + suffix, failed, 0.0, "MB/s");
        return;
    }
    auto client = *connected;

    // --- exec throughput: a command's output beyond what `true` takes
    if (wanted(QStringLiteral("ssh_exec_throughput") + suffix)) {
        const QByteArray cmd = "head -c " + QByteArray::number(execBytes) + " /dev/zero";
        bestOf(
            QStringLiteral("ssh_exec_throughput") + suffix,
            [&] { return rate(execBytes, timeExec(*client, cmd, execBytes), timeExec(*client, "true", 0)); },
            [&] {
                return rate(execBytes, timeProcess(ssh + QStringList{QString::fromLatin1(cmd)}),
                            timeProcess(ssh + QStringList{QStringLiteral("true")}));
            });
    }

    auto sftp = kestrow::test::runTask(client->openSftp());
    const QString remote = host.userHome() + QStringLiteral("/bench-%1-%2.bin").arg(host.port()).arg(port);
    const QString emptyBatch = writeFile(dir, QStringLiteral("empty"), {});
    auto refSftp = [&](const QString &batch) {
        return rate(sftpBytes, timeProcess(sftpCommand(ssh, batch)), timeProcess(sftpCommand(ssh, emptyBatch)));
    };

    // --- SFTP download of a file of random bytes
    if (wanted(QStringLiteral("sftp_download") + suffix)) {
        auto made = kestrow::test::runTask(client->execCollect(
            QStringLiteral("head -c %1 /dev/urandom > '%2'").arg(QString::number(sftpBytes), remote).toUtf8()));
        auto oursOnce = [&]() -> Measured {
            if (!made || made->exitStatus != 0)
                return std::unexpected(QStringLiteral("making the file failed"));
            if (!sftp)
                return std::unexpected(sshError("openSftp", sftp.error()));
            QElapsedTimer t;
            t.start();
            auto handle = kestrow::test::runTask((*sftp)->open(remote, SftpClient::Read));
            if (!handle)
                return std::unexpected(sshError("open", handle.error()));
            qint64 got = 0;
            auto read = kestrow::test::runTask((*sftp)->readAll(*handle, [&](const QByteArray &piece) -> SshResult<void> {
                got += piece.size();
                return {};
            }));
            auto closed = kestrow::test::runTask((*sftp)->closeHandle(*handle));
            const double seconds = t.nsecsElapsed() / 1e9;
            if (!read)
                return std::unexpected(sshError("readAll", read.error()));
            if (!closed)
                return std::unexpected(sshError("close", closed.error()));
            if (got != sftpBytes)
                return std::unexpected(QStringLiteral("got %1 of %2 bytes").arg(got).arg(sftpBytes));
            return sftpBytes / seconds / 1e6;
        };
        const QString batch = writeFile(dir, QStringLiteral("get"), QStringLiteral("get %1 /dev/null\n").arg(remote).toUtf8());
        bestOf(QStringLiteral("sftp_download") + suffix, oursOnce, [&] { return refSftp(batch); });
    }

    // --- SFTP upload of the same amount, checked by its size on the server
    if (wanted(QStringLiteral("sftp_upload") + suffix)) {
        QByteArray data(sftpBytes, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        const QString local = writeFile(dir, QStringLiteral("upload.bin"), data);
        auto oursOnce = [&]() -> Measured {
            if (!sftp)
                return std::unexpected(sshError("openSftp", sftp.error()));
            QElapsedTimer t;
            t.start();
            auto handle = kestrow::test::runTask(
                (*sftp)->open(remote, SftpClient::Write | SftpClient::Create | SftpClient::Truncate, 0600));
            if (!handle)
                return std::unexpected(sshError("open", handle.error()));
            auto written = kestrow::test::runTask((*sftp)->write(*handle, 0, data));
            auto closed = kestrow::test::runTask((*sftp)->closeHandle(*handle));
            const double seconds = t.nsecsElapsed() / 1e9;
            auto attributes = kestrow::test::runTask((*sftp)->stat(remote));
            if (!written)
                return std::unexpected(sshError("write", written.error()));
            if (!closed)
                return std::unexpected(sshError("close", closed.error()));
            if (!attributes)
                return std::unexpected(sshError("stat", attributes.error()));
            if (attributes->size != quint64(sftpBytes))
                return std::unexpected(
                    QStringLiteral("the file has %1 of %2 bytes").arg(attributes->size.value_or(0)).arg(sftpBytes));
            return sftpBytes / seconds / 1e6;
        };
        const QString batch = writeFile(dir, QStringLiteral("put"), QStringLiteral("put %1 %2\n").arg(local, remote).toUtf8());
        bestOf(QStringLiteral("sftp_upload") + suffix, oursOnce, [&] { return refSftp(batch); });
        QFile::remove(local);
    }
    kestrow::test::runTask(client->execCollect(QStringLiteral("rm -f '%1'").arg(remote).toUtf8()));
    if (sftp)
        (*sftp)->close();
    client->close();
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    qint64 sizeMb = 512;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--size-mb")
            sizeMb = QByteArray(argv[i + 1]).toLongLong();
        if (QByteArray(argv[i]) == "--only")
            g_only = QString::fromLocal8Bit(argv[i + 1]);
    }
    const qint64 execBytes = sizeMb << 20;

    if (auto why = TestHost::unavailableReason()) {
        std::fprintf(stderr, "no test host: %s\n", qPrintable(*why));
        return 0;
    }
    auto started = TestHost::start();
    if (!started) {
        std::fprintf(stderr, "%s\n", qPrintable(started.error().message));
        return 1;
    }
    auto host = std::move(*started);
    QTemporaryDir dir;
    SshConnectOptions o;
    o.host = host->host();
    o.port = host->port();
    o.username = host->user();
    QFile key(host->privateKeyPath());
    key.open(QIODevice::ReadOnly);
    o.auth = PrivateKeyAuth{key.readAll(), {}, {}};
    o.hostKeys = std::make_shared<KnownHostKeys>(dir.filePath("keys.json"));
    auto connected = kestrow::test::runTask(SshClient::connect(o));
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(connected.error().message));
        return 1;
    }
    auto client = *connected;
    const QStringList ssh = host->sshCommand();

    // --- connection set-up: TCP, handshake, host key, login, one command
    if (wanted(QStringLiteral("ssh_connect_and_run"))) {
        const int n = 10;
        Measured ours = 0.0;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < n && ours; ++i) {
            auto c = kestrow::test::runTask(SshClient::connect(o));
            if (!c) {
                ours = std::unexpected(sshError("connect", c.error()));
                break;
            }
            auto ran = kestrow::test::runTask((*c)->execCollect("true"));
            if (!ran)
                ours = std::unexpected(sshError("execCollect", ran.error()));
            else if (ran->exitStatus != 0)
                ours = std::unexpected(QStringLiteral("true exited with %1").arg(ran->exitStatus));
            (*c)->close();
        }
        if (ours)
            ours = n / (t.nsecsElapsed() / 1e9);
        Measured ref = 0.0;
        QElapsedTimer r;
        r.start();
        for (int i = 0; i < n && ref; ++i)
            if (auto ran = timeProcess(ssh + QStringList{"true"}); !ran)
                ref = ran;
        if (ref)
            ref = n / (r.nsecsElapsed() / 1e9);
        figure(QStringLiteral("ssh_connect_and_run"), ours, ref, "conn/s");
    }

    // --- commands per second on one connection
    if (wanted(QStringLiteral("ssh_commands_per_second"))) {
        const int n = 200;
        Measured ours = 0.0;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < n; ++i) {
            auto ran = kestrow::test::runTask(client->execCollect("true"));
            if (!ran || ran->exitStatus != 0) {
                ours = std::unexpected(ran ? QStringLiteral("true exited with %1").arg(ran->exitStatus)
                                           : sshError("execCollect", ran.error()));
                break;
            }
        }
        if (ours)
            ours = n / (t.nsecsElapsed() / 1e9);
        const QString control = dir.filePath("ctl");
        QStringList master = ssh;
        master.insert(1, "-o");
        master.insert(2, "ControlMaster=yes");
        master.insert(3, "-o");
        master.insert(4, "ControlPath=" + control);
        master.insert(5, "-N");
        QProcess m;
        m.start(master.first(), master.mid(1));
        for (int i = 0; i < 500 && !QFile::exists(control); ++i)
            QThread::msleep(10);
        QStringList viaMaster = ssh;
        viaMaster.insert(1, "-S");
        viaMaster.insert(2, control);
        Measured ref = 0.0;
        QElapsedTimer r;
        r.start();
        for (int i = 0; i < n && ref; ++i)
            if (auto ran = timeProcess(viaMaster + QStringList{"true"}); !ran)
                ref = ran;
        if (ref)
            ref = n / (r.nsecsElapsed() / 1e9);
        m.terminate();
        m.waitForFinished();
        figure(QStringLiteral("ssh_commands_per_second"), ours, ref, "cmd/s");
    }

    // --- direct-tcpip
    if (wanted(QStringLiteral("direct_tcpip_throughput"))) {
        SourceServer source(execBytes);
        const int localPort = 20000 + (getpid() % 20000);
        QStringList forward = ssh;
        forward.insert(1, "-N");
        forward.insert(2, "-L");
        forward.insert(3, QStringLiteral("%1:127.0.0.1:%2").arg(localPort).arg(source.port));
        forward.insert(4, "-o");
        forward.insert(5, "ExitOnForwardFailure=yes");
        QProcess f;
        f.start(forward.first(), forward.mid(1));
        // Wait until the forward listens (a probe connection reads one stream).
        for (int i = 0; i < 300; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(localPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(s);
            if (up)
                break;
            QThread::msleep(10);
        }
        auto oursOnce = [&]() -> Measured {
            QElapsedTimer t;
            t.start();
            auto ch = kestrow::test::runTask(client->openDirectTcpip("127.0.0.1", source.port));
            if (!ch)
                return std::unexpected(sshError("openDirectTcpip", ch.error()));
            auto got = kestrow::test::runTask(drain(*ch));
            if (!got)
                return std::unexpected(got.error());
            if (*got != execBytes)
                return std::unexpected(QStringLiteral("got %1 of %2 bytes").arg(*got).arg(execBytes));
            return execBytes / (t.nsecsElapsed() / 1e9) / 1e6;
        };
        auto refOnce = [&]() -> Measured {
            QElapsedTimer r;
            r.start();
            const qint64 got = readAllFrom(localPort);
            if (got != execBytes)
                return std::unexpected(QStringLiteral("ssh -L: got %1 of %2 bytes").arg(got).arg(execBytes));
            return execBytes / (r.nsecsElapsed() / 1e9) / 1e6;
        };
        bestOf(QStringLiteral("direct_tcpip_throughput"), oursOnce, refOnce);
        f.terminate();
        f.waitForFinished();
    }
    client->close();

    // --- exec and SFTP on loopback and behind added round trips. Sizes
    // shrink with the round trip so each figure stays within seconds.
    struct Path {
        int roundTripMs;
        qint64 execBytes, sftpBytes;
    };
    const Path paths[] = {
        {0, execBytes, execBytes / 2},
        {50, std::max<qint64>(execBytes / 4, 8 << 20), std::max<qint64>(execBytes / 8, 8 << 20)},
        {200, std::max<qint64>(execBytes / 8, 8 << 20), std::max<qint64>(execBytes / 16, 8 << 20)},
    };
    for (const Path &p : paths) {
        const QString suffix = QStringLiteral("_rtt%1ms").arg(p.roundTripMs);
        if (!wanted(QStringLiteral("ssh_exec_throughput") + suffix) && !wanted(QStringLiteral("sftp_download") + suffix)
            && !wanted(QStringLiteral("sftp_upload") + suffix))
            continue;
        if (p.roundTripMs == 0) {
            transfers(*host, o, host->port(), suffix, p.execBytes, p.sftpBytes, dir);
        } else {
            DelayProxy proxy(host->port(), std::chrono::milliseconds(p.roundTripMs));
            transfers(*host, o, proxy.port(), suffix, p.execBytes, p.sftpBytes, dir);
        }
    }
    return g_failedFigures ? 1 : 0;
}

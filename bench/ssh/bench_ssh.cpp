// Throughput of the SSH client layer beside the OpenSSH client on the same
// server in the same run: exec output, commands per second on one
// connection, SFTP download and direct-tcpip. Prints one figure line each.
//
//   build/bench/ssh/bench_ssh [--size-mb N]
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SftpClient.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ssh;
using kestrow::test::TestHost;

namespace {

void figure(const char *name, double ours, double ref, const char *unit)
{
    std::printf("figure: %s ours=%.1f %s ref=%.1f %s ratio=%.2f\n", name, ours, unit, ref, unit, ref > 0 ? ours / ref : 0.0);
    std::fflush(stdout);
}

// Runs a program to its end, its output thrown away; seconds taken.
double timeProcess(const QStringList &argv)
{
    QProcess p;
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start();
    p.waitForFinished(-1);
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(argv.join(' ')), p.readAllStandardError().constData());
    return t.nsecsElapsed() / 1e9;
}

QCoro::Task<qint64> drain(std::shared_ptr<SshChannel> ch)
{
    qint64 total = 0;
    for (;;) {
        auto chunk = co_await ch->read();
        if (!chunk || !*chunk)
            co_return total;
        total += (*chunk)->data.size();
    }
}

// A TCP server on 127.0.0.1 that sends `bytes` zeros to each client.
struct SourceServer {
    int fd = -1;
    int port = 0;
    qint64 bytes = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    explicit SourceServer(qint64 n) : bytes(n)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    qint64 sizeMb = 1024;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--size-mb")
            sizeMb = QByteArray(argv[i + 1]).toLongLong();
    const qint64 execBytes = sizeMb << 20;
    const qint64 sftpBytes = (sizeMb / 2) << 20;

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
    o.auth = PrivateKeyAuth{key.readAll(), {}};
    o.hostKeys = std::make_shared<KnownHostKeys>(dir.filePath("keys.json"));
    auto connected = kestrow::test::runTask(SshClient::connect(o));
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(connected.error().message));
        return 1;
    }
    auto client = *connected;
    const QStringList ssh = host->sshCommand();

    // --- connection set-up: TCP, handshake, host key, login, one command
    {
        const int n = 10;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < n; ++i) {
            auto c = kestrow::test::runTask(SshClient::connect(o));
            if (c)
                kestrow::test::runTask((*c)->execCollect("true"));
        }
        const double ours = n / (t.nsecsElapsed() / 1e9);
        QElapsedTimer r;
        r.start();
        for (int i = 0; i < n; ++i)
            timeProcess(ssh + QStringList{"true"});
        const double ref = n / (r.nsecsElapsed() / 1e9);
        figure("ssh_connect_and_run", ours, ref, "conn/s");
    }

    // --- exec throughput
    {
        const QByteArray cmd = "head -c " + QByteArray::number(execBytes) + " /dev/zero";
        QElapsedTimer t;
        t.start();
        auto ch = kestrow::test::runTask(client->openExec(cmd));
        const qint64 got = ch ? kestrow::test::runTask(drain(*ch)) : 0;
        const double ours = t.nsecsElapsed() / 1e9;
        if (got != execBytes)
            std::fprintf(stderr, "exec: got %lld bytes\n", static_cast<long long>(got));
        const double setup = timeProcess(ssh + QStringList{"true"});
        const double ref = std::max(1e-3, timeProcess(ssh + QStringList{QString::fromLatin1(cmd)}) - setup);
        figure("ssh_exec_throughput", execBytes / ours / 1e6, execBytes / ref / 1e6, "MB/s");
    }

    // --- commands per second on one connection
    {
        const int n = 200;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < n; ++i)
            kestrow::test::runTask(client->execCollect("true"));
        const double ours = n / (t.nsecsElapsed() / 1e9);
        const QString control = dir.filePath("ctl");
        QStringList master = ssh;
        master.insert(1, "-o");
        master.insert(2, "ControlMaster=yes");
        master.insert(3, "-o");
        master.insert(4, "ControlPath=" + control);
        master.insert(5, "-N");
        QProcess m;
        m.start(master.first(), master.mid(1));
        for (int i = 0; i < 200 && !QFile::exists(control); ++i)
            QThread::msleep(10);
        QStringList viaMaster = ssh;
        viaMaster.insert(1, "-S");
        viaMaster.insert(2, control);
        QElapsedTimer r;
        r.start();
        for (int i = 0; i < n; ++i)
            timeProcess(viaMaster + QStringList{"true"});
        const double ref = n / (r.nsecsElapsed() / 1e9);
        m.terminate();
        m.waitForFinished();
        figure("ssh_commands_per_second", ours, ref, "cmd/s");
    }

    // --- SFTP download
    {
        const QString path = host->userHome() + QStringLiteral("/bench-%1.bin").arg(host->port());
        kestrow::test::runTask(client->execCollect(
            QStringLiteral("head -c %1 /dev/urandom > '%2'").arg(sftpBytes).arg(path).toUtf8()));
        auto sftp = kestrow::test::runTask(client->openSftp());
        double ours = 0;
        if (sftp) {
            QElapsedTimer t;
            t.start();
            auto handle = kestrow::test::runTask((*sftp)->open(path, SftpClient::Read));
            qint64 got = 0;
            if (handle) {
                kestrow::test::runTask((*sftp)->readAll(*handle, [&](const QByteArray &piece) -> SshResult<void> {
                    got += piece.size();
                    return {};
                }));
                kestrow::test::runTask((*sftp)->closeHandle(*handle));
            }
            ours = t.nsecsElapsed() / 1e9;
            if (got != sftpBytes)
                std::fprintf(stderr, "sftp: got %lld bytes\n", static_cast<long long>(got));
        }
        QFile batch(dir.filePath("batch"));
        batch.open(QIODevice::WriteOnly);
        batch.write(QStringLiteral("get %1 /dev/null\n").arg(path).toUtf8());
        batch.close();
        QStringList sftpCmd = ssh;
        sftpCmd[0] = "sftp";
        const int p = sftpCmd.indexOf("-p");
        sftpCmd[p] = "-P";
        sftpCmd.insert(1, "-q");
        sftpCmd.insert(1, batch.fileName());
        sftpCmd.insert(1, "-b");
        QStringList setupCmd = sftpCmd;
        QFile empty(dir.filePath("empty"));
        empty.open(QIODevice::WriteOnly);
        empty.close();
        setupCmd[setupCmd.indexOf(batch.fileName())] = empty.fileName();
        const double setup = timeProcess(setupCmd);
        const double ref = std::max(1e-3, timeProcess(sftpCmd) - setup);
        kestrow::test::runTask(client->execCollect(QStringLiteral("rm -f '%1'").arg(path).toUtf8()));
        figure("sftp_download", sftpBytes / ours / 1e6, sftpBytes / ref / 1e6, "MB/s");
    }

    // --- direct-tcpip
    {
        SourceServer source(execBytes);
        QElapsedTimer t;
        t.start();
        auto ch = kestrow::test::runTask(client->openDirectTcpip("127.0.0.1", source.port));
        const qint64 got = ch ? kestrow::test::runTask(drain(*ch)) : 0;
        const double ours = t.nsecsElapsed() / 1e9;
        if (got != execBytes)
            std::fprintf(stderr, "direct-tcpip: got %lld bytes\n", static_cast<long long>(got));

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
        QElapsedTimer r;
        r.start();
        const qint64 refGot = readAllFrom(localPort);
        const double ref = r.nsecsElapsed() / 1e9;
        if (refGot != execBytes)
            std::fprintf(stderr, "ssh -L: got %lld bytes\n", static_cast<long long>(refGot));
        f.terminate();
        f.waitForFinished();
        figure("direct_tcpip_throughput", execBytes / ours / 1e6, execBytes / ref / 1e6, "MB/s");
    }
    client->close();
    return 0;
}

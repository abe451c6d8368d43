// File service benchmarks against the real test host (needs root for sshd):
//   figure: file_fetch  — one file through RemoteFileService::fetch beside
//                         OpenSSH's `sftp get` of the same file (MB/s; goal ours/ref >= 0.8)
//   figure: listing     — RemoteFileService::list plus the tree of a folder of
//                         20,000 entries beside `ssh host 'ls -la DIR'` (ms; goal ours/ref <= 1.5)
// Each figure is the best of three rounds, ours and OpenSSH's alternating.
// OpenSSH's sftp set-up (an empty batch) is taken off its time, and its ls
// runs through a master connection already open; ours runs on a connection
// and SFTP session already open.
//   bench_files [--size-mb N] [--entries N]
#include "../support/TimeProcess.h"
#include "files/FileViewerCache.h"
#include "files/HostReplies.h"
#include "files/RemoteFileService.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <expected>
#include <functional>

using namespace kestrow;
using kestrow::test::runTask;
using kestrow::test::TestHost;

namespace {

using bench::Measured;
using bench::timeProcess;
int g_failed = 0;

QStringList sftpCommand(QStringList ssh, const QString &batch)
{
    ssh[0] = QStringLiteral("sftp");
    ssh[ssh.indexOf(QStringLiteral("-p"))] = QStringLiteral("-P");
    ssh.insert(1, QStringLiteral("-q"));
    ssh.insert(1, batch);
    ssh.insert(1, QStringLiteral("-b"));
    return ssh;
}

void report(const char *name, const Measured &ours, const Measured &ref, const char *unit)
{
    if (!ours || !ref) {
        std::printf("figure: %s FAILED: %s\n", name, qPrintable((!ours ? ours.error() : ref.error()).simplified()));
        ++g_failed;
        return;
    }
    std::printf("figure: %s ours=%.1f %s ref=%.1f %s ratio=%.2f\n", name, *ours, unit, *ref, unit,
                *ref > 0 ? *ours / *ref : 0.0);
    std::fflush(stdout);
}

// Best of three; `higher` says whether a larger figure is better.
void bestOf(const char *name, const char *unit, bool higher, const std::function<Measured()> &ours,
            const std::function<Measured()> &ref)
{
    Measured bo = higher ? 0.0 : 1e300, br = higher ? 0.0 : 1e300;
    auto better = [higher](double a, double b) { return higher ? std::max(a, b) : std::min(a, b); };
    for (int i = 0; i < 3 && bo && br; ++i) {
        const Measured o = ours();
        bo = o ? Measured(better(*bo, *o)) : o;
        const Measured r = ref();
        br = r ? Measured(better(*br, *r)) : r;
    }
    report(name, bo, br, unit);
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    qint64 sizeMb = 256;
    int entries = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--size-mb")
            sizeMb = QByteArray(argv[i + 1]).toLongLong();
        if (QByteArray(argv[i]) == "--entries")
            entries = QByteArray(argv[i + 1]).toInt();
    }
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
    ssh::SshConnectOptions o;
    o.host = host->host();
    o.port = host->port();
    o.username = host->user();
    QFile key(host->privateKeyPath());
    key.open(QIODevice::ReadOnly);
    o.auth = ssh::PrivateKeyAuth{key.readAll(), {}, {}};
    o.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
    auto connected = runTask(ssh::SshClient::connect(o));
    if (!connected) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(connected.error().message));
        return 1;
    }
    auto service = std::make_shared<files::RemoteFileService>(HostLink(*connected), std::nullopt, false,
                                                              files::FileViewerCache("bench", dir.filePath("cache")));
    const QStringList ssh = host->sshCommand();
    const QString work = host->userHome() + QStringLiteral("/bench-files");
    const qint64 bytes = sizeMb << 20;
    auto made = runTask(service->hostCommand(
        QStringLiteral("rm -rf %1 && mkdir -p %1/many && head -c %2 /dev/urandom > %1/big.bin && cd %1/many && "
                       "seq 1 %3 | sed 's/^/entry-/' | xargs touch && echo small > %1/small.txt")
            .arg(work, QString::number(bytes), QString::number(entries)),
        1 << 20));
    if (!made || made->exitCode != 0) {
        std::fprintf(stderr, "set-up failed: %s\n", made ? qPrintable(made->stderrText()) : qPrintable(made.error().message));
        return 1;
    }
    // Opens the SFTP session, as a viewer that has fetched once has it.
    (void)runTask(service->fetch(work + QStringLiteral("/small.txt"), 1 << 20));

    const QString local = dir.filePath("ref.bin");
    QFile batch(dir.filePath("get.batch"));
    batch.open(QIODevice::WriteOnly);
    batch.write(QStringLiteral("get %1/big.bin %2\n").arg(work, local).toUtf8());
    batch.close();
    QFile empty(dir.filePath("empty.batch"));
    empty.open(QIODevice::WriteOnly);
    empty.close();

    bestOf("file_fetch", "MB/s", true,
        [&]() -> Measured {
            QElapsedTimer t;
            t.start();
            auto f = runTask(service->fetch(work + QStringLiteral("/big.bin"), bytes));
            const double s = t.nsecsElapsed() / 1e9;
            if (!f)
                return std::unexpected(f.error().message);
            if (QFileInfo(f->localPath).size() != bytes)
                return std::unexpected(QStringLiteral("short copy"));
            return bytes / s / 1e6;
        },
        [&]() -> Measured {
            const Measured total = timeProcess(sftpCommand(ssh, batch.fileName()));
            const Measured setup = timeProcess(sftpCommand(ssh, empty.fileName()));
            if (!total || !setup)
                return !total ? total : setup;
            if (QFileInfo(local).size() != bytes)
                return std::unexpected(QStringLiteral("sftp: short copy"));
            return bytes / std::max(1e-3, *total - *setup) / 1e6;
        });

    // OpenSSH's ls through a master connection already open, as ours runs on one.
    const QString control = dir.filePath("ctl");
    QStringList master = ssh;
    master.insert(1, QStringLiteral("-o"));
    master.insert(2, QStringLiteral("ControlMaster=yes"));
    master.insert(3, QStringLiteral("-o"));
    master.insert(4, QStringLiteral("ControlPath=") + control);
    master.insert(5, QStringLiteral("-N"));
    QProcess masterProcess;
    masterProcess.start(master.first(), master.mid(1));
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(control) && waited.elapsed() < 30000)
        QThread::msleep(10);
    QStringList viaMaster = ssh;
    viaMaster.insert(1, QStringLiteral("-S"));
    viaMaster.insert(2, control);

    bestOf("listing", "ms", false,
        [&]() -> Measured {
            QElapsedTimer t;
            t.start();
            auto l = runTask(service->list(work + QStringLiteral("/many")));
            if (!l)
                return std::unexpected(l.error().message);
            const double listed = t.nsecsElapsed() / 1e6;
            const files::DirectoryTree tree = files::buildDirectoryTree(l->entries, l->cut);
            const double ms = t.nsecsElapsed() / 1e6;
            if (qEnvironmentVariableIsSet("BENCH_FILES_SPLIT"))
                std::printf("  listing %.1f ms, tree %.1f ms\n", listed, ms - listed);
            if (tree.total != entries)
                return std::unexpected(QStringLiteral("listed %1 of %2").arg(tree.total).arg(entries));
            return ms;
        },
        [&]() -> Measured {
            const Measured total = timeProcess(QStringList(viaMaster) << QStringLiteral("ls -la %1/many").arg(work));
            if (!total)
                return total;
            return *total * 1000;
        });
    masterProcess.terminate();
    masterProcess.waitForFinished();

    (void)runTask(service->hostCommand(QStringLiteral("rm -rf ") + work, 4096));
    service->close();
    (*connected)->close();
    return g_failed ? 1 : 0;
}

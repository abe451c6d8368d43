// Web preview figures on the test host (needs root for it):
// - an HTTP download of a large file through our port forward beside
//   `ssh -L` to the same server, both fetched by curl (best of three,
//   alternating);
// - the time from a server starting in a workspace folder until the preview
//   offers its tab, beside the scan interval.
// The download is measured on a quiet machine and again with six busy loops
// in other processes (a busy machine): the goal is the forward at 0.9 times
// `ssh -L` or better under load, since its bytes never wait for the main
// thread's other work.
// Usage: bench_webpreview [--size-mb N] [--rounds N] [--busy N]
#include "files/RemoteFileService.h"
#include "quorl/ShellWord.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "support/BusyLoops.h"
#include "testhost/TestHost.h"
#include "webpreview/PortForward.h"
#include "webpreview/RemoteServerService.h"
#include "webpreview/WebPreviewModel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace kestrow;
using namespace kestrow::webpreview;
using kestrow::test::runTask;
using kestrow::test::waitUntil;

namespace {

void figure(const char *name, double ours, double ref, const char *unit)
{
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.3f\n", name, ours, unit, ref, unit, ref > 0 ? ours / ref : 0);
    std::fflush(stdout);
}

int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

bool listens(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(300);
}

// curl's download rate in MB/s, or a negative number on failure. The event
// loop keeps running meanwhile: our forward lives on it.
double curlRate(const QString &url, qint64 expected)
{
    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url});
    if (!waitUntil([&] { return curl.state() == QProcess::NotRunning; }, std::chrono::minutes(10)))
        return -1;
    const QStringList parts = QString::fromUtf8(curl.readAllStandardOutput()).split(' ');
    if (parts.size() != 2 || parts[0].toLongLong() != expected)
        return -1;
    return double(expected) / 1e6 / parts[1].toDouble();
}

QString onHost(const std::shared_ptr<ssh::SshClient> &client, const QString &command)
{
    auto r = runTask(HostLink(client).run(command, 1 << 20));
    return r ? QString::fromUtf8(r->stdoutBytes) : QString();
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    QApplication app(argc, argv);
    int sizeMb = 512;
    int rounds = 3;
    int busy = 6;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--size-mb")
            sizeMb = QByteArray(argv[++i]).toInt();
        else if (QByteArray(argv[i]) == "--rounds")
            rounds = QByteArray(argv[++i]).toInt();
        else if (QByteArray(argv[i]) == "--busy")
            busy = QByteArray(argv[++i]).toInt();
    }

    if (auto why = test::TestHost::unavailableReason()) {
        std::printf("figure: webpreview FAILED: %s\n", qPrintable(*why));
        return 1;
    }
    auto started = test::TestHost::start();
    if (!started) {
        std::printf("figure: webpreview FAILED: %s\n", qPrintable(started.error().message));
        return 1;
    }
    auto host = std::move(*started);
    ssh::SshConnectOptions o;
    o.host = host->host();
    o.port = host->port();
    o.username = host->user();
    o.auth = ssh::PasswordAuth{host->password()};
    o.hostKeys = std::make_shared<ssh::KnownHostKeys>(home.path() + "/keys.json");
    auto connected = runTask(ssh::SshClient::connect(o));
    if (!connected) {
        std::printf("figure: webpreview FAILED: %s\n", qPrintable(connected.error().message));
        return 1;
    }
    auto client = *connected;
    const QString dir = host->directory() + "/bench-web";
    QDir().mkpath(dir + "/site");
    QProcess::execute("chown", {"-R", host->user(), dir});
    int status = 0;

    // --- download through the forward beside ssh -L --------------------------
    {
        const qint64 bytes = qint64(sizeMb) * 1048576;
        onHost(client, QStringLiteral("truncate -s %1 %2").arg(bytes).arg(shellQuote(dir + "/site/big.bin")));
        const int port = freePort();
        const QString pid = onHost(client, QStringLiteral("cd %1 && setsid python3 -m http.server %2 --bind 127.0.0.1 "
                                                          "</dev/null >/dev/null 2>&1 & echo $!")
                                               .arg(shellQuote(dir + "/site"))
                                               .arg(port))
                                .trimmed();
        waitUntil([&] { return listens(port); });
        auto forward = runTask(PortForward::start(client, "127.0.0.1", port, 0));
        const int sshPort = freePort();
        QProcess openssh;
        QStringList argv = host->sshCommand();
        argv.insert(1, "-N");
        argv.insert(1, QStringLiteral("%1:127.0.0.1:%2").arg(sshPort).arg(port));
        argv.insert(1, "-L");
        openssh.start(argv.takeFirst(), argv);
        waitUntil([&] { return listens(sshPort); }, std::chrono::seconds(30));
        bool failed = !forward;
        for (const int loops : {0, busy}) {
            const bench::BusyLoops load(loops);
            double ours = 0, ref = 0;
            for (int r = 0; r < rounds && !failed; ++r) {
                const double a = curlRate(QStringLiteral("http://127.0.0.1:%1/big.bin").arg((*forward)->localPort()), bytes);
                const double b = curlRate(QStringLiteral("http://127.0.0.1:%1/big.bin").arg(sshPort), bytes);
                failed = a < 0 || b < 0;
                ours = std::max(ours, a);
                ref = std::max(ref, b);
            }
            const QString name = loops ? QStringLiteral("webpreview_forward_download_%1mb_vs_ssh_L_%2_busy").arg(sizeMb).arg(loops)
                                       : QStringLiteral("webpreview_forward_download_%1mb_vs_ssh_L").arg(sizeMb);
            if (failed) {
                std::printf("figure: %s FAILED: a download did not complete\n", qPrintable(name));
                status = 1;
                break;
            }
            figure(qPrintable(name), ours, ref, "MB/s");
            std::printf("goal: %s at least 0.9 times ssh -L: %s\n", qPrintable(name), ours >= 0.9 * ref ? "met" : "NOT met");
            if (loops == 0 && busy == 0)
                break;
        }
        openssh.kill();
        openssh.waitForFinished();
        if (forward)
            runTask((*forward)->close());
        onHost(client, QStringLiteral("kill %1; rm -f %2").arg(pid, shellQuote(dir + "/site/big.bin")));
    }

    // --- server start to preview offered --------------------------------------
    {
        auto files = std::make_shared<files::RemoteFileService>(HostLink(client), std::nullopt, false,
                                                                files::FileViewerCache("B1", home.path() + "/cache"));
        auto service = std::make_shared<RemoteServerService>(HostLink(client), std::nullopt, false);
        WebPreviewModel::Parts parts;
        parts.workspaceId = "b";
        parts.resolveFolder = [files](QString d) { return files->locate(d); };
        parts.servers = service;
        parts.hostKey = "bench";
        const QString site = dir + "/site";
        parts.cwdProvider = [site]() -> QCoro::Task<std::optional<QString>> { co_return site; };
        WebPreviewModel model(std::move(parts));
        model.setVisible(true);
        runTask(model.scanFinished());
        QList<double> times;
        for (int r = 0; r < 5; ++r) {
            // Start at a different point of the scan loop each time.
            QElapsedTimer pause;
            pause.start();
            waitUntil([&] { return pause.elapsed() > 1100 * r % 5000; });
            const int port = freePort();
            QElapsedTimer t;
            t.start();
            const QString pid = onHost(client, QStringLiteral("cd %1 && setsid python3 -m http.server %2 --bind 127.0.0.1 "
                                                              "</dev/null >/dev/null 2>&1 & echo $!")
                                                   .arg(shellQuote(site))
                                                   .arg(port))
                                    .trimmed();
            const bool offered = waitUntil(
                [&] {
                    return std::any_of(model.tabs().begin(), model.tabs().end(),
                                       [&](WebPreviewTab *tab) { return tab->id() == port; });
                },
                std::chrono::seconds(60));
            if (offered)
                times.append(t.elapsed() / 1000.0);
            onHost(client, QStringLiteral("kill %1").arg(pid));
            // Two scans without it drop the tab.
            waitUntil([&] { return model.tabs().isEmpty(); }, std::chrono::seconds(60));
        }
        if (times.isEmpty()) {
            std::printf("figure: webpreview_server_start_to_preview FAILED: no preview was offered\n");
            status = 1;
        } else {
            std::sort(times.begin(), times.end());
            figure("webpreview_server_start_to_preview_median", times[times.size() / 2], 5.0, "s");
            figure("webpreview_server_start_to_preview_max", times.last(), 5.0, "s");
        }
        model.close();
    }
    client->close();
    QDir(dir).removeRecursively();
    return status;
}

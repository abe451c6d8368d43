#pragma once

// The test host over our SSH client, a folder on it that belongs to the
// account, and servers the test starts there as that account (so the
// detection, which runs as the account, can read their working directory).
#include "files/FileViewerCache.h"
#include "files/RemoteFileService.h"
#include "quorl/ShellWord.h"
#include "ssh/HostLink.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"
#include "webpreview/RemoteServerService.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace kestrow::webpreview::test {

using kestrow::test::runTask;
using kestrow::test::waitUntil;

struct StartedServer {
    int port = 0;
    qint64 pid = 0;
};

inline int freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::Any, 0);
    return s.serverPort();
}

inline bool answersTcp(const QString &address, int port)
{
    QTcpSocket s;
    s.connectToHost(address, quint16(port));
    return s.waitForConnected(500);
}

// A script that accepts, notes each connection in `accepted`, waits, then
// answers HTTP: a web server slow enough to close a workspace meanwhile.
inline const char *kSlowServer = R"PY(
import socket, sys, time, threading
port, delay = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(16)
def serve(c):
    open('accepted', 'a').write('x')
    time.sleep(delay)
    try:
        c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok'); c.close()
    except OSError:
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        ssh::SshConnectOptions o;
        o.host = host->host();
        o.port = host->port();
        o.hostKeys = std::make_shared<ssh::KnownHostKeys>(scratch.path() + "/keys.json");
        o.timeout = std::chrono::seconds(30);
        o.username = host->user();
        o.auth = ssh::PasswordAuth{host->password()};
        auto client = runTask(ssh::SshClient::connect(o));
        ASSERT_TRUE(client) << client.error().message.toStdString();
        ssh = *client;
        base = host->directory() + "/web-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(QDir().mkpath(base + "/app/sub"));
        QFile slow(base + "/slow.py");
        ASSERT_TRUE(slow.open(QIODevice::WriteOnly));
        slow.write(kSlowServer);
        slow.close();
        QProcess::execute("chown", {"-R", host->user(), base});
        service = std::make_shared<RemoteServerService>(HostLink(ssh), std::nullopt, false);
        files = std::make_shared<files::RemoteFileService>(HostLink(ssh), std::nullopt, false,
                                                           files::FileViewerCache("S1", scratch.path() + "/cache"));
    }

    void TearDown() override
    {
        for (qint64 pid : pids)
            if (ssh)
                runTask(HostLink(ssh).run(QStringLiteral("kill %1 2>/dev/null; true").arg(pid), 4096));
        if (files)
            files->close();
        if (ssh)
            ssh->close();
        if (!base.isEmpty())
            QDir(base).removeRecursively();
    }

    // Runs as the account on the host and returns stdout.
    QString onHost(const QString &command)
    {
        auto r = runTask(HostLink(ssh).run(command, 1 << 20));
        EXPECT_TRUE(r) << (r ? "" : r.error().message.toStdString());
        return r ? QString::fromUtf8(r->stdoutBytes) : QString();
    }

    // Starts `python3 -m http.server` (or another program) in `dir`, as the
    // account, and waits until it listens.
    StartedServer startServer(const QString &dir, const QString &bind, const QString &program = {})
    {
        StartedServer s;
        s.port = freePort();
        const QString run = program.isEmpty()
            ? QStringLiteral("python3 -m http.server %1 --bind %2").arg(s.port).arg(bind)
            : program.arg(s.port);
        const QString out = onHost(QStringLiteral("cd %1 && setsid %2 </dev/null >/dev/null 2>&1 & echo $!")
                                       .arg(shellQuote(dir), run));
        s.pid = out.trimmed().toLongLong();
        EXPECT_GT(s.pid, 0);
        pids.append(s.pid);
        const QString address = bind.contains(':') ? bind : QStringLiteral("127.0.0.1");
        EXPECT_TRUE(waitUntil([&] { return answersTcp(address, s.port); })) << run.toStdString();
        return s;
    }

    void stopServer(const StartedServer &s)
    {
        onHost(QStringLiteral("kill %1; while kill -0 %1 2>/dev/null; do sleep 0.05; done").arg(s.pid));
        pids.removeAll(s.pid);
    }

    void writeOnHost(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        QProcess::execute("chown", {host->user(), path});
    }

    QTemporaryDir scratch;
    std::unique_ptr<kestrow::test::TestHost> host;
    std::shared_ptr<ssh::SshClient> ssh;
    QString base;
    std::shared_ptr<RemoteServerService> service;
    std::shared_ptr<files::RemoteFileService> files;
    QList<qint64> pids;
};

} // namespace kestrow::webpreview::test

// Detection, the HTTP probe and the port forward against servers the test
// starts on the real test host, over our SSH client; and the same detection
// and probe on this computer.
#include "WebPreviewHostSupport.h"
#include "webpreview/PortForward.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace kestrow::webpreview::test {
namespace {

using K = Bind::Kind;

// Fetches a URL; body or the error text.
QByteArray fetch(const QUrl &url, QString *error = nullptr)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    waitUntil([&] { return reply->isFinished(); });
    if (reply->error() != QNetworkReply::NoError && error)
        *error = reply->errorString();
    return reply->readAll();
}

TEST_F(HostFixture, APythonServerAndAnIPv6OnlyServerAreFoundWithPortProcessAndWebHost)
{
    const QString app = base + "/app";
    const StartedServer v4 = startServer(app, "127.0.0.1");
    const StartedServer v6 = startServer(app + "/sub", "::1");
    const StartedServer elsewhere = startServer(base, "127.0.0.1");

    auto detection = runTask(service->detect(app));
    ASSERT_TRUE(detection) << detection.error().message.toStdString();
    ASSERT_FALSE(detection->unsupported);
    QHash<int, DetectedServer> byPort;
    for (const DetectedServer &s : detection->servers)
        byPort.insert(s.port, s);
    ASSERT_TRUE(byPort.contains(v4.port));
    ASSERT_TRUE(byPort.contains(v6.port));
    EXPECT_FALSE(byPort.contains(elsewhere.port)) << "a server outside the folder is not shown";
    EXPECT_EQ(byPort[v4.port].pid, v4.pid);
    EXPECT_EQ(byPort[v4.port].command, "python3");
    EXPECT_EQ(byPort[v4.port].cwd, app);
    EXPECT_EQ(byPort[v4.port].binds, QSet<Bind>{Bind::of(K::loopback4)});
    EXPECT_EQ(byPort[v6.port].cwd, app + "/sub");
    EXPECT_EQ(byPort[v6.port].binds, QSet<Bind>{Bind::of(K::loopback6)});

    EXPECT_EQ(runTask(service->findWebHost(byPort[v4.port], std::chrono::seconds(3))), QString("127.0.0.1"));
    // 127.0.0.1 is refused, then ::1 answers.
    EXPECT_EQ(runTask(service->findWebHost(byPort[v6.port], std::chrono::seconds(3))), QString("::1"));
}

TEST_F(HostFixture, TheProbeCountsOnlyRepliesThatBeginWithHttp)
{
    struct Case {
        QList<QByteArray> reply;
        bool closes;
        bool answers;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\n\r\n"}, true, true},
        {{"HT", "TP/1.0 404 Not Found\r\n\r\n"}, true, true},
        {{"HTTP"}, true, false},
        {{"http/1.1 200 OK\r\n\r\n"}, true, false},
        {{"\x15\x03\x01\x00\x02\x02\x46"}, true, false},
        {{}, false, false}, // accepts and never answers
    };
    for (const Case &c : cases) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> open;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            QTcpSocket *s = server.nextPendingConnection();
            open.append(s);
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, &c] {
                s->readAll();
                for (const QByteArray &piece : c.reply) {
                    s->write(piece);
                    s->flush();
                    s->waitForBytesWritten(1000);
                    QThread::msleep(20);
                }
                if (c.closes)
                    s->disconnectFromHost();
            });
        });
        EXPECT_EQ(runTask(service->answersHTTP("127.0.0.1", server.serverPort(), std::chrono::seconds(2))), c.answers)
            << (c.reply.isEmpty() ? "silent" : c.reply.first().toStdString());
    }
    EXPECT_FALSE(runTask(service->answersHTTP("127.0.0.1", freePort(), std::chrono::seconds(2))));
}

TEST_F(HostFixture, AForwardRelaysPagesOnTheServersPortOrAnother)
{
    writeOnHost(base + "/app/index.html", "<h1>hello from the host</h1>");
    const StartedServer server = startServer(base + "/app", "127.0.0.1");

    // The server's own port is taken here (the host is this machine), so the
    // forward falls back to one the system picks.
    auto forward = runTask(PortForward::start(ssh, "127.0.0.1", server.port, server.port));
    ASSERT_TRUE(forward) << forward.error().message.toStdString();
    EXPECT_NE((*forward)->localPort(), server.port);
    EXPECT_EQ((*forward)->url(), QUrl(QStringLiteral("http://127.0.0.1:%1/").arg((*forward)->localPort())));
    EXPECT_TRUE((*forward)->isAlive());

    const int free = freePort();
    auto onItsPort = runTask(PortForward::start(ssh, "127.0.0.1", server.port, free));
    ASSERT_TRUE(onItsPort);
    EXPECT_EQ((*onItsPort)->localPort(), free);

    // Several connections at once, each with its own channel.
    QNetworkAccessManager nam;
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 6; ++i)
        replies.append(nam.get(QNetworkRequest((*forward)->url().resolved(QUrl("index.html")))));
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(replies.begin(), replies.end(), [](QNetworkReply *r) { return r->isFinished(); });
    }));
    for (QNetworkReply *r : replies) {
        EXPECT_EQ(r->error(), QNetworkReply::NoError) << r->errorString().toStdString();
        EXPECT_EQ(r->readAll(), "<h1>hello from the host</h1>");
        r->deleteLater();
    }

    runTask((*forward)->close());
    runTask((*forward)->close());
    EXPECT_FALSE((*forward)->isAlive());
    QString error;
    fetch((*forward)->url(), &error);
    EXPECT_FALSE(error.isEmpty()) << "connections to a closed forward are refused";
    runTask((*onItsPort)->close());
}

// A server that reads to end-of-file before it answers: a client that
// half-closes still gets the whole answer, then the end of the data.
TEST_F(HostFixture, AClientThatHalfClosesStillReceivesTheWholeAnswer)
{
    // Python, because a Qt socket closes altogether at the peer's end-of-file.
    QProcess server;
    server.start("python3", {"-c", "import socket\n"
                                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                                   "print(s.getsockname()[1], flush=True)\n"
                                   "c, _ = s.accept(); got = b''\n"
                                   "while True:\n"
                                   "    b = c.recv(65536)\n"
                                   "    if not b: break\n"
                                   "    got += b\n"
                                   "c.sendall(got + b'b' * (3 * 1024 * 1024)); c.close()\n"});
    ASSERT_TRUE(server.waitForReadyRead(30000));
    const int serverPort = server.readLine().trimmed().toInt();
    const QByteArray big(3 * 1024 * 1024, 'b');
    auto forward = runTask(PortForward::start(ssh, "127.0.0.1", serverPort, 0));
    ASSERT_TRUE(forward);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16((*forward)->localPort()));
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("request-bytes");
    ASSERT_TRUE(client.waitForBytesWritten(5000));
    ::shutdown(int(client.socketDescriptor()), SHUT_WR);
    QByteArray answer;
    ASSERT_TRUE(waitUntil([&] {
        answer += client.readAll();
        return client.state() == QAbstractSocket::UnconnectedState || answer.size() >= 13 + big.size();
    }));
    waitUntil([&] { answer += client.readAll(); return client.state() == QAbstractSocket::UnconnectedState; });
    EXPECT_EQ(answer.size(), 13 + big.size());
    EXPECT_TRUE(answer.startsWith("request-bytes"));

    // Closing with a connection open ends it and returns.
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, quint16((*forward)->localPort()));
    ASSERT_TRUE(idle.waitForConnected(5000));
    ASSERT_TRUE(waitUntil([&] { return (*forward)->openConnections() == 1; }));
    runTask((*forward)->close());
    EXPECT_EQ((*forward)->openConnections(), 0);
    EXPECT_TRUE(waitUntil([&] {
        idle.waitForReadyRead(20);
        return idle.state() == QAbstractSocket::UnconnectedState;
    }));
}

// The forward's bytes never wait for the main thread: once the channel is
// open, a download runs to its end while this thread is held busy (as a long
// paint or a slow handler would hold it).
TEST_F(HostFixture, AForwardsDownloadRunsToItsEndWhileTheMainThreadIsBusy)
{
    constexpr qint64 size = 8 << 20;
    QProcess server;
    server.start("python3", {"-c", "import socket, sys\n"
                                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                                   "print(s.getsockname()[1], flush=True)\n"
                                   "c, _ = s.accept(); c.sendall(b'd' * int(sys.argv[1])); c.close()\n",
                             QString::number(size)});
    ASSERT_TRUE(server.waitForReadyRead(30000));
    const int serverPort = server.readLine().trimmed().toInt();
    auto forward = runTask(PortForward::start(ssh, "127.0.0.1", serverPort, 0));
    ASSERT_TRUE(forward);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16((*forward)->localPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::atomic<qint64> received = 0;
    std::atomic<bool> ended = false;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            received += n;
        }
        ended = true;
    });
    // The accept and the channel's opening are this thread's work.
    const bool started = waitUntil([&] { return received.load() > 0 || ended.load(); });
    // From here on it answers nothing until the download has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started && !ended.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool endedWhileBusy = ended.load();
    const qint64 receivedWhileBusy = received.load();
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    EXPECT_TRUE(started);
    EXPECT_TRUE(endedWhileBusy) << receivedWhileBusy << " of " << size << " bytes came while the main thread was busy";
    EXPECT_EQ(receivedWhileBusy, size);
    runTask((*forward)->close());
}

TEST(ThisComputer, DetectionAndProbeRunLocallyWithATrickyFolderName)
{
    QTemporaryDir scratch;
    const QString dir = scratch.path() + "/it's $(touch pwned) dir";
    ASSERT_TRUE(QDir().mkpath(dir));
    const int port = freePort();
    QProcess server;
    server.setWorkingDirectory(dir);
    server.start("python3", {"-m", "http.server", QString::number(port), "--bind", "127.0.0.1"});
    ASSERT_TRUE(server.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return answersTcp("127.0.0.1", port); }));
    RemoteServerService local(HostLink(LocalHost::current()), std::nullopt, false);
    auto detection = runTask(local.detect(dir));
    ASSERT_TRUE(detection) << detection.error().message.toStdString();
    ASSERT_EQ(detection->servers.size(), 1);
    EXPECT_EQ(detection->servers[0].port, port);
    EXPECT_EQ(detection->servers[0].pid, server.processId());
    EXPECT_EQ(runTask(local.findWebHost(detection->servers[0], std::chrono::seconds(3))), QString("127.0.0.1"));
    EXPECT_FALSE(QFile::exists(dir + "/pwned"));
    EXPECT_FALSE(QFile::exists("pwned"));
    EXPECT_EQ(DirectEndpoint::create("::1", 5173)->url(), QUrl("http://[::1]:5173/"));
    EXPECT_EQ(DirectEndpoint::create("127.0.0.1", 3000)->url(), QUrl("http://127.0.0.1:3000/"));
    server.kill();
    server.waitForFinished();
}

} // namespace
} // namespace kestrow::webpreview::test

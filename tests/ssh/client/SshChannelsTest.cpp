// Streamed channels on one connection: duplex commands, many at once, a PTY
// shell, SFTP, direct-tcpip and forwarded agent channels.
#include "ClientTestSupport.h"

#include "ssh/client/SSHByteStream.h"
#include "ssh/client/SftpClient.h"
#include "support/TurnProbe.h"
#include "ssh/client/SshWorker.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow::ssh::test {
namespace {

using kestrow::test::runTask;
using kestrow::test::waitUntil;

QCoro::Task<SshResult<QByteArray>> echoThrough(std::shared_ptr<SshChannel> ch, QList<QByteArray> pieces)
{
    QByteArray expected;
    for (const QByteArray &p : pieces) {
        auto w = co_await ch->write(p);
        if (!w)
            co_return std::unexpected(w.error());
        expected += p;
    }
    QByteArray got;
    while (got.size() < expected.size()) {
        auto chunk = co_await ch->read();
        if (!chunk)
            co_return std::unexpected(chunk.error());
        if (!*chunk)
            break;
        got += (*chunk)->data;
    }
    co_await ch->sendEof();
    co_return got;
}

TEST_F(ClientTest, ADuplexCatEchoesWhatIsWrittenAndEndsAtEndOfInput)
{
    auto client = connected();
    ASSERT_TRUE(client);
    auto ch = runTask(client->openExec("cat"));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    auto echoed = runTask(echoThrough(*ch, {"one\n", "two\n", QByteArray(300000, 'x')}));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "one\ntwo\n" + QByteArray(300000, 'x'));
    auto rest = runTask(readAll(*ch));
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isEmpty());
    EXPECT_EQ((*ch)->exitStatus(), 0);
    // Input after the end is refused rather than lost silently.
    EXPECT_FALSE(runTask((*ch)->write("late")));
}

TEST_F(ClientTest, TwentyDuplexStreamsAndAPollLoopShareOneConnection)
{
    auto client = connected();
    ASSERT_TRUE(client);
    std::vector<std::shared_ptr<SshChannel>> streams;
    for (int i = 0; i < 20; ++i) {
        auto ch = runTask(client->openExec("cat"));
        ASSERT_TRUE(ch) << i << ": " << ch.error().message.toStdString();
        streams.push_back(*ch);
    }
    int polls = 0;
    bool pollFailed = false;
    bool stop = false;
    bool pollEnded = false;
    auto pollLoop = [&]() -> QCoro::Task<void> {
        while (!stop) {
            auto r = co_await client->execCollect("echo tick");
            if (!r || r->stdoutBytes != "tick\n")
                pollFailed = true;
            ++polls;
        }
        pollEnded = true;
    };
    int done = 0;
    std::vector<QByteArray> results(streams.size());
    auto drive = [&](int i) -> QCoro::Task<void> {
        QList<QByteArray> pieces;
        for (int k = 0; k < 20; ++k)
            pieces << QByteArray::number(i) + ":" + QByteArray::number(k) + QByteArray(4000, char('a' + i)) + "\n";
        auto r = co_await echoThrough(streams[size_t(i)], pieces);
        results[size_t(i)] = r ? *r : QByteArray("failed");
        ++done;
    };
    pollLoop();
    for (int i = 0; i < int(streams.size()); ++i)
        drive(i);
    ASSERT_TRUE(waitUntil([&] { return done == int(streams.size()) && polls >= 5; }, std::chrono::seconds(60)));
    stop = true;
    ASSERT_TRUE(waitUntil([&] { return pollEnded; }));
    EXPECT_FALSE(pollFailed);
    for (int i = 0; i < int(streams.size()); ++i) {
        QByteArray expected;
        for (int k = 0; k < 20; ++k)
            expected += QByteArray::number(i) + ":" + QByteArray::number(k) + QByteArray(4000, char('a' + i)) + "\n";
        EXPECT_EQ(results[size_t(i)], expected) << "stream " << i;
    }
}

TEST_F(ClientTest, APtyShellShowsItsPromptAndFollowsAWindowChange)
{
    auto client = connected();
    ASSERT_TRUE(client);
    auto shell = runTask(client->openShell(PtyRequest{"xterm-256color", 100, 30}));
    ASSERT_TRUE(shell) << shell.error().message.toStdString();
    auto ch = *shell;
    // Output read past one needle stays for the next: the shell may send the
    // answer and the next prompt in one chunk.
    QByteArray pending;
    auto readUntil = [&](const QByteArray &needle) -> QByteArray {
        auto task = [&]() -> QCoro::Task<void> {
            while (!pending.contains(needle)) {
                auto chunk = co_await ch->read();
                if (!chunk || !*chunk)
                    co_return;
                pending += (*chunk)->data;
            }
        };
        runTask(task());
        const qsizetype at = pending.indexOf(needle);
        if (at < 0)
            return std::exchange(pending, {});
        const QByteArray seen = pending.left(at + needle.size());
        pending.remove(0, at + needle.size());
        return seen;
    };
    EXPECT_TRUE(runTask(ch->write("PS1='prompt> '; stty size\n")));
    EXPECT_TRUE(readUntil("30 100").contains("30 100"));
    EXPECT_TRUE(readUntil("prompt> ").contains("prompt> "));
    ch->changeWindowSize(132, 43);
    EXPECT_TRUE(runTask(ch->write("stty size\n")));
    EXPECT_TRUE(readUntil("43 132").contains("43 132"));
    EXPECT_TRUE(runTask(ch->write("exit 0\n")));
    runTask(readAll(ch));
    EXPECT_EQ(ch->exitStatus(), 0);
}

// A TCP relay to the test host for one connection. Once told, it holds what
// the client sends after a given amount has come back from the server, until
// released: the server then hears nothing from us, window adjusts included.
class HoldingRelay : public QObject {
public:
    explicit HoldingRelay(quint16 target)
    {
        m_listener.listen(QHostAddress::LocalHost);
        connect(&m_listener, &QTcpServer::newConnection, this, [this, target] {
            m_client = m_listener.nextPendingConnection();
            m_server = new QTcpSocket(this);
            connect(m_client, &QTcpSocket::readyRead, this, [this] { forwardUp(); });
            connect(m_server, &QTcpSocket::connected, this, [this] { forwardUp(); });
            connect(m_server, &QTcpSocket::readyRead, this, [this] {
                const QByteArray down = m_server->readAll();
                m_client->write(down);
                if (m_holdAfter >= 0 && (m_holdAfter -= down.size()) <= 0)
                    m_held = true;
            });
            m_server->connectToHost(QHostAddress::LocalHost, target);
        });
    }
    quint16 port() const { return m_listener.serverPort(); }
    void holdAfter(qint64 bytesDown) { m_holdAfter = bytesDown; }
    void release()
    {
        m_holdAfter = -1;
        m_held = false;
        forwardUp();
    }

private:
    void forwardUp()
    {
        m_up += m_client->readAll();
        if (!m_held && m_server->state() == QAbstractSocket::ConnectedState) {
            m_server->write(m_up);
            m_up.clear();
        }
    }

    QTcpServer m_listener;
    QTcpSocket *m_client = nullptr;
    QTcpSocket *m_server = nullptr;
    QByteArray m_up;
    qint64 m_holdAfter = -1;
    bool m_held = false;
};

struct Received {
    qint64 bytes = 0;
    bool ended = false;
    std::optional<SshError> error;
};

QCoro::Task<void> countInto(std::shared_ptr<SshChannel> ch, std::shared_ptr<Received> into)
{
    for (;;) {
        auto chunk = co_await ch->read();
        if (!chunk)
            into->error = chunk.error();
        if (!chunk || !*chunk) {
            into->ended = true;
            co_return;
        }
        if (!(*chunk)->isStderr)
            into->bytes += (*chunk)->data.size();
    }
}

TEST_F(ClientTest, AServerMaySendMegabytesBeforeHearingFromUsAgainSoLongRoundTripsStayFast)
{
    // What a server may send unheard bounds a stream over a long round trip
    // (window / round trip). libssh's own window is 1.28 MB; ours is 8 MiB.
    HoldingRelay relay(host->port());
    auto o = passwordOptions();
    o.port = relay.port();
    auto client = connect(o);
    ASSERT_TRUE(client) << client.error().message.toStdString();
    const qint64 total = 16 << 20;
    auto ch = runTask((*client)->openExec("read go && head -c " + QByteArray::number(total) + " /dev/zero"));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    auto received = std::make_shared<Received>();
    countInto(*ch, received);
    relay.holdAfter(64 << 10);
    ASSERT_TRUE(runTask((*ch)->write("go\n")));

    EXPECT_TRUE(kestrow::test::waitUntil([&] { return received->bytes >= (6 << 20) || received->ended; },
                                         std::chrono::seconds(60)))
        << "only " << received->bytes << " bytes came while the server heard nothing from us";
    EXPECT_LT(received->bytes, total) << "the relay did not hold the client's side";

    relay.release();
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return received->ended; }, std::chrono::seconds(60)));
    EXPECT_FALSE(received->error) << received->error->message.toStdString();
    EXPECT_EQ(received->bytes, total);
    EXPECT_EQ((*ch)->exitStatus(), 0);
}

struct Flood {
    qint64 bytes = 0;
    qsizetype mostBuffered = 0;
    bool done = false;
    std::optional<SshError> error;
};

// Reads like a terminal (spending time on every byte) for three seconds of flood.
QCoro::Task<void> readLikeATerminal(std::shared_ptr<SshChannel> ch, std::shared_ptr<Flood> into,
                                    kestrow::test::TurnProbe *probe)
{
    QElapsedTimer flooding;
    while (!flooding.isValid() || flooding.elapsed() < 3000) {
        auto chunk = co_await ch->read();
        if (!chunk)
            into->error = chunk.error();
        if (!chunk || !*chunk)
            break;
        if (!flooding.isValid()) {
            flooding.start();
            probe->restart();
        }
        into->mostBuffered = std::max(into->mostBuffered, ch->bufferedBytes());
        into->bytes += (*chunk)->data.size();
        kestrow::test::spendOn((*chunk)->data);
    }
    into->done = true;
}

TEST_F(ClientTest, AFloodingChannelLeavesTheEventLoopItsTurnsAndBuffersABoundedAmount)
{
    // `yes` sends faster than a terminal takes it in: the reader gets the
    // output in slices with the event loop's turns between them, and what
    // it has not taken waits in a bounded buffer and behind the SSH window.
    auto client = connected();
    ASSERT_TRUE(client);
    auto ch = runTask(client->openExec("yes"));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    kestrow::test::TurnProbe probe;
    auto flood = std::make_shared<Flood>();
    readLikeATerminal(*ch, flood, &probe);
    ASSERT_TRUE(waitUntil([&] { return flood->done; }, std::chrono::seconds(120)));
    const qint64 longestGap = probe.longestGapMs();
    (*ch)->close();
    EXPECT_FALSE(flood->error) << flood->error->message.toStdString();
    EXPECT_LT(longestGap, 500) << "the event loop waited " << longestGap << " ms for a turn";
    EXPECT_GT(flood->bytes, 2 << 20) << "the reader got only " << flood->bytes << " bytes";
    EXPECT_LE(flood->mostBuffered, 16 << 20) << flood->mostBuffered << " bytes waited unread";
}

TEST_F(ClientTest, AShellThatFloodsWhileItsReaderIsBehindEndsAtCtrlCWithoutMegabytesStillToRead)
{
    // A terminal that cannot keep up with `yes` leaves the rest at the peer,
    // not on its way to us: Ctrl+C discards what the remote terminal holds,
    // and the prompt follows the little that had already been sent. (Also
    // what another channel's packets on the connection wait behind.)
    auto client = connected();
    ASSERT_TRUE(client);
    auto shell = runTask(client->openShell(PtyRequest{"xterm-256color", 80, 24}));
    ASSERT_TRUE(shell) << shell.error().message.toStdString();
    auto ch = *shell;
    QByteArray tail;
    qint64 bytes = 0;
    auto readUntil = [&](const QByteArray &needle, qint64 most) {
        auto task = [&]() -> QCoro::Task<bool> {
            while (!tail.contains(needle) && bytes < most) {
                auto chunk = co_await ch->read(64 << 10);
                if (!chunk || !*chunk)
                    co_return false;
                bytes += (*chunk)->data.size();
                tail = tail.right(256) + (*chunk)->data;
            }
            co_return tail.contains(needle);
        };
        return runTask(task());
    };
    ASSERT_TRUE(runTask(ch->write("stty -echo; PS1='$((6*7))> '\n")));
    ASSERT_TRUE(readUntil("42> ", 1 << 20));
    ASSERT_TRUE(runTask(ch->write("yes\n")));
    ASSERT_TRUE(readUntil("y\r\ny\r\n", 1 << 20));
    // The reader falls behind, taking a piece now and then: the flood fills
    // whatever lies between.
    auto readSlowly = [&]() -> QCoro::Task<void> {
        QElapsedTimer behind;
        behind.start();
        while (behind.elapsed() < 2000) {
            auto chunk = co_await ch->read(16 << 10);
            if (!chunk || !*chunk)
                co_return;
            QEventLoop pause;
            QTimer::singleShot(20, &pause, &QEventLoop::quit);
            pause.exec();
        }
    };
    runTask(readSlowly());
    ASSERT_TRUE(runTask(ch->write("\x03")));
    bytes = 0;
    tail.clear();
    const bool prompt = readUntil("42> ", 64 << 20);
    EXPECT_TRUE(prompt);
    EXPECT_LE(bytes, 3 << 20) << bytes << " bytes came after Ctrl+C";
    ch->close();
}

TEST_F(ClientTest, ATerminalsFloodWaitsInTheSocketWhileItsReaderIsBehindAndComesInNoFasterThanItIsRead)
{
    // A terminal's channel alone on its connection, its reader behind: the
    // flood is left in the socket, not taken into libssh, which tops the
    // window up by 640 KB or more at a time. Once the reader makes room, no
    // such lump lands in its queue at once (nor costs the connection's
    // thread its CPU all at once): the queue refills to its mark and no
    // further.
    auto client = connected();
    ASSERT_TRUE(client);
    ChannelSpec spec;
    spec.kind = ChannelSpec::Kind::Exec;
    spec.command = "yes";
    spec.terminal = true;
    auto opened = runTask(client->openChannel(spec));
    ASSERT_TRUE(opened) << opened.error().message.toStdString();
    auto ch = *opened;
    const qsizetype high = detail::kTerminalHighWater;
    ASSERT_TRUE(waitUntil([&] { return ch->bufferedBytes() >= high; }, std::chrono::seconds(60)));
    QEventLoop behind;
    QTimer::singleShot(1000, &behind, &QEventLoop::quit);
    behind.exec();

    while (ch->bufferedBytes() >= detail::kTerminalLowWater) {
        auto chunk = runTask(ch->read(4 << 10));
        ASSERT_TRUE(chunk && *chunk);
    }
    qsizetype most = 0;
    QElapsedTimer watched;
    watched.start();
    waitUntil([&] {
        most = std::max(most, ch->bufferedBytes());
        return watched.elapsed() >= 500;
    });
    EXPECT_GE(most, high / 2) << "the queue did not refill";
    // The mark and what one pass of the connection's thread takes past it.
    EXPECT_LE(most, high + (256 << 10)) << most << " bytes landed in the queue at once";
    ch->close();
}

TEST_F(ClientTest, ReadsOfBoundedPiecesGiveTheWholeOutputInOrder)
{
    auto client = connected();
    ASSERT_TRUE(client);
    auto ch = runTask(client->openExec("seq 1 300000"));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    QByteArray expected;
    for (int i = 1; i <= 300000; ++i)
        expected += QByteArray::number(i) + '\n';
    const qsizetype piece = 5000;
    auto read = [](std::shared_ptr<SshChannel> ch, qsizetype piece) -> QCoro::Task<std::pair<QByteArray, qsizetype>> {
        QByteArray all;
        qsizetype largest = 0;
        for (;;) {
            auto chunk = co_await ch->read(piece);
            if (!chunk || !*chunk)
                co_return std::pair(all, largest);
            largest = std::max(largest, (*chunk)->data.size());
            all += (*chunk)->data;
        }
    };
    // Read once much has queued, so pieces come out of large joined chunks.
    ASSERT_TRUE(waitUntil([&] { return (*ch)->bufferedBytes() > (1 << 20); }, std::chrono::seconds(60)));
    const auto [got, largest] = runTask(read(*ch, piece));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_LE(largest, piece);
}

TEST_F(ClientTest, SftpWritesAndReadsTenMegabytesByteForByte)
{
    auto client = connected();
    ASSERT_TRUE(client);
    auto sftp = runTask(client->openSftp());
    ASSERT_TRUE(sftp) << sftp.error().message.toStdString();
    QByteArray data(10 * 1024 * 1024 + 123, Qt::Uninitialized);
    QRandomGenerator rng(42);
    rng.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    const QString path = host->userHome() + QStringLiteral("/sftp-%1.bin").arg(host->port());

    auto handle = runTask((*sftp)->open(path, SftpClient::Write | SftpClient::Create | SftpClient::Truncate, 0600));
    ASSERT_TRUE(handle) << handle.error().message.toStdString();
    ASSERT_TRUE(runTask((*sftp)->write(*handle, 0, data)));
    ASSERT_TRUE(runTask((*sftp)->closeHandle(*handle)));

    auto attrs = runTask((*sftp)->stat(path));
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->size, quint64(data.size()));

    auto reading = runTask((*sftp)->open(path, SftpClient::Read));
    ASSERT_TRUE(reading);
    QByteArray back;
    auto total = runTask((*sftp)->readAll(*reading, [&](const QByteArray &piece) -> SshResult<void> {
        back += piece;
        return {};
    }));
    ASSERT_TRUE(total) << total.error().message.toStdString();
    EXPECT_EQ(*total, quint64(data.size()));
    EXPECT_TRUE(back == data);
    runTask((*sftp)->closeHandle(*reading));
    QFile::remove(path);

    auto missing = runTask((*sftp)->stat(path + QStringLiteral(".nope")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SshErrorKind::Sftp);
    EXPECT_EQ(missing.error().sftpStatus, SftpClient::NoSuchFile);
}

TEST_F(ClientTest, ADirectTcpipChannelReachesALocalEchoServer)
{
    QTcpServer echo;
    ASSERT_TRUE(echo.listen(QHostAddress::LocalHost));
    QObject::connect(&echo, &QTcpServer::newConnection, [&] {
        QTcpSocket *s = echo.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    });
    auto client = connected();
    ASSERT_TRUE(client);
    auto ch = runTask(client->openDirectTcpip("127.0.0.1", echo.serverPort()));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    auto echoed = runTask(echoThrough(*ch, {"hello ", "over ssh", QByteArray(200000, 'q')}));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "hello over ssh" + QByteArray(200000, 'q'));

    auto refused = runTask(client->openDirectTcpip("127.0.0.1", 1));
    EXPECT_FALSE(refused);
}

TEST_F(ClientTest, ADirectTcpipStreamEndsWhenThePeerClosesItsSide)
{
    QTcpServer source;
    ASSERT_TRUE(source.listen(QHostAddress::LocalHost));
    QObject::connect(&source, &QTcpServer::newConnection, [&] {
        QTcpSocket *s = source.nextPendingConnection();
        s->write(QByteArray(100000, 'z'));
        s->disconnectFromHost();
    });
    auto client = connected();
    ASSERT_TRUE(client);
    auto ch = runTask(client->openDirectTcpip("127.0.0.1", source.serverPort()));
    ASSERT_TRUE(ch);
    auto all = runTask(readAll(*ch));
    ASSERT_TRUE(all) << all.error().message.toStdString();
    EXPECT_EQ(*all, QByteArray(100000, 'z'));
}

// A server that reads the whole request up to end-of-file, then answers with
// its length: the answer only comes when our half-close reached it.
TEST_F(ClientTest, AnOnRequestByteStreamReadsOnlyWhenAskedAndKeepsReadingAfterHalfClose)
{
    // Python, because a Qt socket closes altogether at the peer's end-of-file.
    QProcess server;
    server.start("python3", {"-c", "import socket\n"
                                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                                   "print(s.getsockname()[1], flush=True)\n"
                                   "c, _ = s.accept(); n = 0\n"
                                   "while True:\n"
                                   "    b = c.recv(65536)\n"
                                   "    if not b: break\n"
                                   "    n += len(b)\n"
                                   "c.sendall(b'got %d' % n); c.close()\n"});
    ASSERT_TRUE(server.waitForReadyRead(30000));
    const quint16 port = quint16(server.readLine().trimmed().toInt());
    auto client = connected();
    ASSERT_TRUE(client);
    auto opened = runTask(SSHByteStream::open(client, "127.0.0.1", port, "127.0.0.1", 0,
                                              std::chrono::seconds(30), SSHByteStream::Reads::onRequest));
    ASSERT_TRUE(opened) << opened.error().message.toStdString();
    auto stream = *opened;
    ASSERT_TRUE(runTask(stream->channel->writeAndFlush(QByteArray(70000, 'r'))));
    stream->closeOutput();

    // Nothing reaches the consumer before it asks, although the answer waits.
    bool ended = false;
    QByteArray answer;
    auto consume = [&]() -> QCoro::Task<void> {
        for (;;) {
            auto chunk = co_await stream->inbound->next();
            if (!chunk || !*chunk) {
                ended = true;
                co_return;
            }
            answer += **chunk;
        }
    };
    consume();
    EXPECT_FALSE(waitUntil([&] { return ended || !answer.isEmpty(); }, std::chrono::milliseconds(500)));
    stream->requestRead();
    ASSERT_TRUE(waitUntil([&] { return ended || !answer.isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] {
        if (!ended)
            stream->requestRead();
        return ended;
    }));
    EXPECT_EQ(answer, "got 70000");
    stream->close();
    stream->close();
}

TEST_F(ClientTest, AnAgentRequestLetsTheHostOpenAgentChannelsToTheHandler)
{
    auto client = connected();
    ASSERT_TRUE(client);
    int opened = 0;
    std::vector<std::shared_ptr<SshChannel>> agentChannels;
    // Answers each request with an empty identity list, as an agent with no
    // keys does.
    auto serve = [](std::shared_ptr<SshChannel> ch) -> QCoro::Task<void> {
        QByteArray in;
        for (;;) {
            auto chunk = co_await ch->read();
            if (!chunk || !*chunk)
                co_return;
            in += (*chunk)->data;
            while (in.size() >= 4) {
                const quint32 len = qFromBigEndian<quint32>(in.constData());
                if (in.size() < qsizetype(4 + len))
                    break;
                in.remove(0, 4 + len);
                // SSH_AGENT_IDENTITIES_ANSWER with no keys.
                co_await ch->write(QByteArray("\0\0\0\5\x0c\0\0\0\0", 9));
            }
        }
    };
    client->setAgentChannelHandler([&](std::shared_ptr<SshChannel> ch) {
        ++opened;
        agentChannels.push_back(ch);
        serve(ch);
    });
    auto ch = runTask(client->openExec("ssh-add -l; echo status=$?", true));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    auto out = runTask(readAll(*ch, true));
    ASSERT_TRUE(out);
    EXPECT_GE(opened, 1);
    EXPECT_TRUE(out->contains("no identities")) << out->toStdString();
    EXPECT_TRUE(out->contains("status=1")) << out->toStdString();
}

// A command that writes far more to standard error than anyone reads still
// gives its output and status; its standard error keeps only its start.
TEST_F(ClientTest, ACollectedCommandsStandardErrorIsBounded)
{
    auto client = connected();
    ASSERT_TRUE(client);
    auto r = runTask(client->execCollect("printf 'first line\\n' >&2; head -c 8000000 /dev/zero | tr '\\0' e >&2; echo done"));
    ASSERT_TRUE(r) << r.error().message.toStdString();
    EXPECT_EQ(r->stdoutBytes, "done\n");
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_EQ(r->stderrBytes.size(), kCollectedStderrLimit);
    EXPECT_TRUE(r->stderrBytes.startsWith("first line\neee"));
}

namespace {

// The states of the TCP connections to `port` that /proc shows, as its hex
// state codes ("02" is SYN-SENT).
QStringList tcpStatesTo(quint16 port)
{
    QStringList states;
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return states;
    const QString portHex = QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2].endsWith(":" + portHex.toLatin1()))
            states << QString::fromLatin1(fields[3]);
    }
    return states;
}

} // namespace

// A channel given up while the server has not yet answered its open is closed
// once the answer comes, instead of staying open on the server. The server's
// answer to a forward comes when its own connect is done; a listener with a
// full accept queue holds that connect back until the test lets it through.
TEST_F(ClientTest, AChannelGivenUpBeforeItsOpenIsAnsweredIsClosedWhenTheAnswerComes)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const quint16 port = ntohs(addr.sin_port);
    std::vector<int> fds{listener};
    auto closeAll = qScopeGuard([&] { for (int fd : fds) ::close(fd); });
    for (int i = 0; i < 2; ++i) { // the first fills the queue, the second waits behind it
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fds.push_back(filler);
        ::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    const auto synSent = [&] { return tcpStatesTo(port).count(QStringLiteral("02")); };
    ASSERT_TRUE(waitUntil([&] { return synSent() == 1; }));

    Pending<SshResult<void>> connected;
    auto worker = SshWorker::start(passwordOptions(), {}, connected);
    auto stop = qScopeGuard([&] { worker->requestStop(); });
    auto awaitIt = [](Pending<SshResult<void>> p) -> QCoro::Task<SshResult<void>> { co_return co_await p; };
    ASSERT_TRUE(runTask(awaitIt(connected)));

    auto state = std::make_shared<detail::ChannelState>();
    state->id = worker->nextChannelId();
    state->worker = worker;
    ChannelSpec spec;
    spec.kind = ChannelSpec::Kind::DirectTcpip;
    spec.targetHost = "127.0.0.1";
    spec.targetPort = port;
    spec.originHost = "127.0.0.1";
    spec.originPort = 0;
    Pending<SshResult<void>> opened;
    worker->post({[spec, state, opened](SshWorker &w) { w.openChannel(spec, state, opened); }, {}});
    ASSERT_TRUE(waitUntil([&] { return synSent() == 2; }, std::chrono::seconds(20))) << "the server is connecting";
    const auto id = state->id;
    worker->post({[id](SshWorker &w) { w.closeChannel(id); }, {}});

    // Let the connects through: the server's arrives among the others.
    QList<int> accepted;
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    int serverSide = -1;
    ASSERT_TRUE(waitUntil([&] {
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            fds.push_back(fd);
            accepted << fd;
        }
        if (accepted.size() < 3)
            return false;
        // The fillers never send; the server's connection is the one the
        // server ends once our close reaches it. Until then none has ended.
        for (int fd : accepted) {
            char c;
            if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0)
                serverSide = fd;
        }
        return serverSide >= 0;
    }, std::chrono::seconds(30))) << "the server's connection for the given-up channel was never closed";
    auto answer = runTask(awaitIt(opened));
    EXPECT_FALSE(answer);
}

// A server that allows one session channel per connection and no TCP
// forwarding: every further session and every direct-tcpip open is refused.
class OneSessionHostTest : public ClientTest {
protected:
    TestHost::Options hostOptions() const override
    {
        TestHost::Options o;
        o.maxSessions = 1;
        o.tcpForwarding = false;
        return o;
    }
};

TEST_F(OneSessionHostTest, RefusedChannelOpensLeaveTheOpenShellAndTheConnectionAlive)
{
    auto client = connected();
    ASSERT_TRUE(client);
    auto shell = runTask(client->openShell(PtyRequest{}));
    ASSERT_TRUE(shell) << shell.error().message.toStdString();
    auto ch = *shell;

    // Each refusal, twice over, the way a heartbeat would retry.
    for (int round = 0; round < 2; ++round) {
        auto exec = runTask(client->execCollect("true"));
        ASSERT_FALSE(exec);
        EXPECT_EQ(exec.error().kind, SshErrorKind::SessionChannelRefused);
        auto stream = runTask(client->openExec("true"));
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().kind, SshErrorKind::SessionChannelRefused);
        auto tcp = runTask(client->openDirectTcpip("127.0.0.1", host->port()));
        ASSERT_FALSE(tcp);
        EXPECT_EQ(tcp.error().kind, SshErrorKind::ChannelFailed);
    }

    // The shell still answers: it prints a value it computes, not an echo of
    // the command line.
    ASSERT_TRUE(runTask(ch->write("echo alive-$((40 + 2))\n")));
    QByteArray seen;
    auto readAlive = [&]() -> QCoro::Task<void> {
        while (!seen.contains("alive-42")) {
            auto chunk = co_await ch->read();
            if (!chunk || !*chunk)
                co_return;
            seen += (*chunk)->data;
        }
    };
    runTask(readAlive());
    EXPECT_TRUE(seen.contains("alive-42")) << seen.toStdString();
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(host->readLog().contains(QLatin1String("nonexistent channel")));

    // It ends by its own exit, not by a hang-up (129).
    ASSERT_TRUE(runTask(ch->write("exit 7\n")));
    EXPECT_TRUE(runTask(readAll(ch)));
    EXPECT_EQ(ch->exitStatus().value_or(-1), 7);
    EXPECT_TRUE(client->isConnected());
}

} // namespace
} // namespace kestrow::ssh::test

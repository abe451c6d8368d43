#include "webpreview/RemoteServerService.h"

#include "quorl/ShellWord.h"
#include "ssh/ExecResult.h"
#include "ssh/HostQuorlLink.h"
#include "ssh/client/SSHByteStream.h"

#include <QCoroAbstractSocket>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace kestrow::webpreview {

namespace {
constexpr qint64 kDetectionCap = 1048576;
const QByteArray kHttp = QByteArrayLiteral("HTTP/");
} // namespace

RemoteServerService::RemoteServerService(HostLink link, std::optional<QString> binDir, bool binDirFirst)
    : m_link(std::move(link)), m_binDir(std::move(binDir)), m_binDirFirst(binDirFirst)
{
}

std::shared_ptr<RemoteServerService> RemoteServerService::forClient(const QuorlClient &client)
{
    const auto *host = dynamic_cast<const HostQuorlLink *>(client.link().get());
    if (!host)
        return nullptr;
    return std::make_shared<RemoteServerService>(host->hostLink(), client.binDir(), client.binDirFirst());
}

QString RemoteServerService::detectionCommand(const QString &root) const
{
    const QString script = QStringLiteral("root=") + shellQuote(root) + QLatin1Char('\n') + detectionScriptBody();
    return QStringLiteral("sh -c ") + shellQuote(QuorlClient::environmentPrefix(m_binDir, m_binDirFirst) + script);
}

QCoro::Task<Result<ServerDetection>> RemoteServerService::detect(QString root) const
{
    const QString command = detectionCommand(root);
    auto run = co_await m_link.run(command, kDetectionCap);
    if (!run)
        co_return std::unexpected(run.error());
    co_return ServerListParser::parse(QString::fromUtf8(run->stdoutBytes), root);
}

QStringList RemoteServerService::candidateHosts(const Bind &preferred)
{
    switch (preferred.kind) {
    case Bind::Kind::loopback4:
    case Bind::Kind::any4: return {QStringLiteral("127.0.0.1")};
    case Bind::Kind::loopback6:
    case Bind::Kind::any6: return {QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    case Bind::Kind::address: return {preferred.address};
    }
    return {};
}

QByteArray RemoteServerService::probeRequest(int port)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nConnection: close\r\nUser-Agent: Kestrow\r\n\r\n";
}

QCoro::Task<std::optional<QString>> RemoteServerService::findWebHost(DetectedServer server,
                                                                    std::chrono::milliseconds timeout) const
{
    const QStringList hosts = candidateHosts(server.preferredBind());
    for (const QString &host : hosts) {
        const bool answers = co_await answersHTTP(host, server.port, timeout);
        if (answers)
            co_return host;
    }
    co_return std::nullopt;
}

namespace {

QCoro::Task<bool> probeLocal(QString host, int port, std::chrono::milliseconds timeout)
{
    QTcpSocket socket;
    auto coro = qCoro(&socket);
    socket.connectToHost(host, quint16(port));
    const bool connected = co_await coro.waitForConnected(timeout);
    if (!connected)
        co_return false;
    socket.write(RemoteServerService::probeRequest(port));
    QByteArray got;
    QDeadlineTimer deadline(timeout);
    while (got.size() < 5) {
        if (socket.bytesAvailable() == 0) {
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                break;
            const bool ready = co_await coro.waitForReadyRead(std::chrono::milliseconds(deadline.remainingTime()));
            if (!ready && socket.bytesAvailable() == 0)
                break;
        }
        got += socket.read(5 - got.size());
    }
    socket.abort();
    co_return got == kHttp;
}

QCoro::Task<bool> probeOverSsh(std::shared_ptr<ssh::SshClient> client, QString host, int port,
                               std::chrono::milliseconds timeout)
{
    auto opened = co_await ssh::SSHByteStream::open(client, host.toUtf8(), quint16(port), "127.0.0.1", 0, timeout,
                                                    ssh::SSHByteStream::Reads::onRequest);
    if (!opened)
        co_return false;
    std::shared_ptr<ssh::SSHByteStream> stream = *opened;
    auto written = co_await stream->channel->writeAndFlush(RemoteServerService::probeRequest(port));
    if (!written) {
        stream->close();
        co_return false;
    }
    // The limit closes the stream, which ends the reader below.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [stream] { stream->close(); });
    limit.start(timeout);
    QByteArray got;
    while (got.size() < 5) {
        stream->requestRead();
        auto chunk = co_await stream->inbound->next();
        if (!chunk || !*chunk)
            break;
        got += (*chunk)->left(5 - got.size());
    }
    limit.stop();
    stream->close();
    co_return got == kHttp;
}

} // namespace

QCoro::Task<bool> RemoteServerService::answersHTTP(QString host, int port, std::chrono::milliseconds timeout) const
{
    if (port < 0 || port > 65535)
        co_return false;
    if (m_link.isLocal()) {
        const bool ok = co_await probeLocal(host, port, timeout);
        co_return ok;
    }
    auto client = m_link.sshClient();
    if (!client)
        co_return false;
    const bool ok = co_await probeOverSsh(client, host, port, timeout);
    co_return ok;
}

} // namespace kestrow::webpreview

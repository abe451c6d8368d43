#include "ssh/StrangerProbe.h"

#include "link/app/GosswayBindings.h"
#include "platform/BlockingPool.h"
#include "platform/UserDefaults.h"
#include "ssh/WideOpenWarning.h"
#include "ssh/client/MainThread.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QPromise>
#include <QTimer>

namespace kestrow {

QString StrangerProbeOutcome::description() const
{
    switch (kind) {
    case Kind::noAnswer: return QStringLiteral("no answer — tunnel protected by --allow, or server unreachable");
    case Kind::failed: return QStringLiteral("failed: ") + text;
    case Kind::open: return QStringLiteral("wide open — the server accepted a stranger with no credentials");
    case Kind::rejected: return QStringLiteral("rejected — SSH authentication required");
    }
    return {};
}

QString rawValue(StrangerProbeVerdict verdict)
{
    switch (verdict) {
    case StrangerProbeVerdict::wideOpen: return QStringLiteral("wideOpen");
    case StrangerProbeVerdict::protectedBySSH: return QStringLiteral("protectedBySSH");
    case StrangerProbeVerdict::protectedByTunnel: return QStringLiteral("protectedByTunnel");
    case StrangerProbeVerdict::unknown: return QStringLiteral("unknown");
    }
    return {};
}

StrangerProbeVerdict strangerProbeVerdict(const StrangerProbeOutcome &outcome, bool reachedServer)
{
    switch (outcome.kind) {
    case StrangerProbeOutcome::Kind::open: return StrangerProbeVerdict::wideOpen;
    case StrangerProbeOutcome::Kind::rejected: return StrangerProbeVerdict::protectedBySSH;
    case StrangerProbeOutcome::Kind::noAnswer:
        return reachedServer ? StrangerProbeVerdict::protectedByTunnel : StrangerProbeVerdict::unknown;
    case StrangerProbeOutcome::Kind::failed: return StrangerProbeVerdict::unknown;
    }
    return StrangerProbeVerdict::unknown;
}

StrangerProbeCache::StrangerProbeCache(std::function<QDateTime()> now) : m_now(std::move(now)) {}

std::shared_ptr<StrangerProbeCache> StrangerProbeCache::shared()
{
    static const std::shared_ptr<StrangerProbeCache> cache = std::make_shared<StrangerProbeCache>();
    return cache;
}

std::optional<StrangerProbeVerdict> StrangerProbeCache::cachedVerdict(const QString &address)
{
    auto it = m_verdicts.find(address);
    if (it == m_verdicts.end())
        return std::nullopt;
    if (it->second.secsTo(m_now()) < ttlSeconds)
        return it->first;
    m_verdicts.erase(it);
    return std::nullopt;
}

QFuture<StrangerProbeOutcome> StrangerProbeCache::probe(const QString &address, Operation operation)
{
    if (auto it = m_inFlight.constFind(address); it != m_inFlight.constEnd())
        return *it;
    auto promise = std::make_shared<QPromise<StrangerProbeOutcome>>();
    QFuture<StrangerProbeOutcome> future = promise->future();
    promise->start();
    m_inFlight.insert(address, future);
    // The cache outlives every probe (it lives for the process, or the test).
    [](StrangerProbeCache *cache, QString address, Operation operation,
       std::shared_ptr<QPromise<StrangerProbeOutcome>> promise) -> QCoro::Task<void> {
        QCoro::Task<StrangerProbeOutcome> running = operation();
        StrangerProbeOutcome outcome = co_await running;
        // Nobody starts another probe of the address while this one is listed.
        cache->m_inFlight.remove(address);
        promise->addResult(outcome);
        promise->finish();
    }(this, address, std::move(operation), promise);
    return future;
}

void StrangerProbeCache::record(StrangerProbeVerdict verdict, const QString &address)
{
    if (verdict == StrangerProbeVerdict::unknown)
        return;
    m_verdicts.insert(address, {verdict, m_now()});
}

QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> StrangerProbeTools::openLinkTunnel(QString address, int port)
{
    gosswaySetUp();
    QFuture<GosswayResult<std::shared_ptr<GosswayTunnel>>> starting =
        BlockingPool::run([address, port] { return GosswayTunnel::start(address, QString(), port, 10000); });
    GosswayResult<std::shared_ptr<GosswayTunnel>> result = co_await starting;
    if (!result)
        co_return std::unexpected(result.error());
    co_return SharedRef<GosswayTunnel>(*result);
}

namespace {

// The credential-less login; a client that comes back after the race was
// decided is closed.
QCoro::Task<void> strangerLogin(StrangerProbeTools tools, ssh::SshConnectOptions options,
                                ssh::Pending<StrangerProbeOutcome> decided)
{
    QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshClient>>> connecting = tools.connectSsh(std::move(options));
    ssh::SshResult<std::shared_ptr<ssh::SshClient>> client = co_await connecting;
    if (client) {
        (*client)->close();
        decided.set(StrangerProbeOutcome::open());
    } else if (client.error().kind == ssh::SshErrorKind::AllAuthFailed) {
        decided.set(StrangerProbeOutcome::rejected());
    } else {
        decided.set(StrangerProbeOutcome::failed(client.error().message));
    }
}

} // namespace

QCoro::Task<StrangerProbeOutcome> runStrangerProbeOperation(StrangerProbeTools tools, QString address, int port,
                                                            QString username, QString identityHost,
                                                            int identityPort)
{
    QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> opening = tools.openTunnel(address, port);
    GosswayResult<SharedRef<GosswayTunnel>> tunnel = co_await opening;
    if (!tunnel)
        co_return StrangerProbeOutcome::noAnswer(tunnel.error().description());

    ssh::Pending<StrangerProbeOutcome> decided;
    const auto limit = tools.handshakeLimit;
    QTimer::singleShot(limit, Qt::PreciseTimer, QCoreApplication::instance(), [decided, t = *tunnel, limit] {
        t->stop();
        decided.set(StrangerProbeOutcome::failed(
            QStringLiteral("SSH handshake timed out after %1 s")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    });
    ssh::SshConnectOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = (*tunnel)->localPort();
    options.identityHost = identityHost;
    options.identityPort = identityPort;
    options.username = username;
    options.auth = ssh::NoneAuth{};
    options.timeout = std::chrono::seconds(30);
    options.hostKeys = tools.hostKeys;
    strangerLogin(tools, std::move(options), decided);
    StrangerProbeOutcome outcome = co_await decided;
    (*tunnel)->stop();
    co_return outcome;
}

bool isWideOpenAcknowledged(const QString &address, UserDefaults &defaults)
{
    const QJsonArray list = defaults.value(WideOpenWarning::kAcknowledgedKey).toArray();
    for (const QJsonValue &v : list)
        if (v.toString() == address)
            return true;
    return false;
}

void unacknowledgeWideOpen(const QString &address, UserDefaults &defaults)
{
    const QJsonArray stored = defaults.value(WideOpenWarning::kAcknowledgedKey).toArray();
    QJsonArray kept;
    for (const QJsonValue &v : stored)
        if (v.toString() != address)
            kept.append(v);
    if (kept.size() != stored.size())
        defaults.setValue(WideOpenWarning::kAcknowledgedKey, kept);
}

QString shortGosswayAddress(const QString &address)
{
    if (address.size() < 25)
        return address;
    return address.left(12) + QStringLiteral("…") + address.right(8);
}

} // namespace kestrow

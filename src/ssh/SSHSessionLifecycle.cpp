// Keeping a session's connection alive: the heartbeat, the reconnect loop and
// the ordered teardown.
#include "ssh/SSHSession.h"

#include "ssh/SessionAgentForwarding.h"
#include "ssh/LocalShell.h"
#include "quorl/OutboundQueue.h"
#include "ssh/SessionTaskRun.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

namespace kestrow {

Q_LOGGING_CATEGORY(lcConnectionLog, "kestrow.ssh.connection", QtInfoMsg)

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kRegularInterval = 20s;
constexpr std::chrono::seconds kRetryInterval = 5s;
constexpr int kFailuresBeforeReconnect = 2;
constexpr std::chrono::seconds kProbeLimit = 8s;

class QtConnectionClock : public ConnectionClock {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(fire));
    }
};

// Waits `delay`; a cancelled run cuts the wait short.
QCoro::Task<void> waitFor(std::shared_ptr<ConnectionClock> clock, std::chrono::milliseconds delay,
                          std::shared_ptr<SSHSession::TaskRun> run = nullptr)
{
    ssh::Pending<bool> done;
    if (run) {
        if (run->cancelled)
            co_return;
        run->wake = done;
    }
    clock->after(delay, [done] { done.set(true); });
    co_await done;
    if (run)
        run->wake.reset();
}

// Runs "true" on its own exec channel, reading its output to the end; the
// channel is left in `channel` so that a probe out of time can close it. A
// refused channel counts as an answer.
QCoro::Task<void> runProbeCommand(std::shared_ptr<ssh::SshClient> client, ssh::Pending<bool> outcome,
                                  std::shared_ptr<std::weak_ptr<ssh::SshChannel>> channel)
{
    // Named before co_await: GCC 12 destroys temporaries of the expression twice.
    QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshChannel>>> opening = client->openExec(QByteArrayLiteral("true"));
    ssh::SshResult<std::shared_ptr<ssh::SshChannel>> opened = co_await opening;
    if (!opened) {
        // A server that refuses one more channel (its MaxSessions reached
        // while the shell is open) has answered: the connection is alive.
        outcome.set(opened.error().kind == ssh::SshErrorKind::SessionChannelRefused);
        co_return;
    }
    if (outcome.isSet()) { // out of time already
        (*opened)->close();
        co_return;
    }
    *channel = *opened;
    for (;;) {
        ssh::SshResult<std::optional<ssh::ChannelChunk>> chunk = co_await (*opened)->read();
        if (!chunk) {
            outcome.set(false);
            co_return;
        }
        if (!*chunk)
            break;
    }
    outcome.set(true);
}

} // namespace

std::shared_ptr<ConnectionClock> ConnectionClock::standard()
{
    static const std::shared_ptr<ConnectionClock> clock = std::make_shared<QtConnectionClock>();
    return clock;
}

std::shared_ptr<ConnectionClock> SSHSession::clock() const
{
    return m_services.clock ? m_services.clock : ConnectionClock::standard();
}

void SSHSession::logLine(const QString &line) const
{
    if (m_services.log)
        m_services.log(line);
    else
        qCInfo(lcConnectionLog).noquote() << line;
}

void SSHSession::startHeartbeat(std::chrono::seconds interval, bool resetFailures)
{
    if (m_heartbeatRun)
        m_heartbeatRun->cancel();
    if (resetFailures)
        m_heartbeat.consecutiveFailures = 0;
    auto run = std::make_shared<TaskRun>();
    m_heartbeatRun = run;
    [](QPointer<SSHSession> self, std::shared_ptr<TaskRun> run, std::shared_ptr<ConnectionClock> clock,
       std::chrono::milliseconds wait) -> QCoro::Task<void> {
        for (;;) {
            if (run->cancelled)
                co_return;
            QCoro::Task<void> waiting = waitFor(clock, wait, run);
            co_await waiting;
            if (run->cancelled || !self)
                co_return;
            QCoro::Task<std::optional<HeartbeatDecision>> ticking = self->heartbeatTick();
            std::optional<HeartbeatDecision> decision = co_await ticking;
            // A teardown during the probe (the tab closed) ends the loop; it
            // must not bring the connection back.
            if (run->cancelled || !self)
                co_return;
            if (!decision) {
                wait = kRegularInterval;
            } else if (decision->kind == HeartbeatDecision::Kind::wait) {
                wait = decision->delay;
            } else {
                co_await self->reconnect();
                co_return;
            }
        }
    }(QPointer<SSHSession>(this), run, clock(), interval);
}

QCoro::Task<std::optional<SSHSession::HeartbeatDecision>> SSHSession::heartbeatTick()
{
    if (!m_isConnected || m_isConnecting || m_isReconnecting || !m_sshClient)
        co_return std::nullopt;
    const std::shared_ptr<ssh::SshClient> client = m_sshClient;
    if (!client->isConnected())
        co_return HeartbeatDecision{HeartbeatDecision::Kind::reconnect, {}};
    QPointer<SSHSession> self(this);
    QCoro::Task<bool> probing = probeConnection(client);
    const bool alive = co_await probing;
    if (!self)
        co_return std::nullopt;
    if (alive) {
        m_heartbeat.consecutiveFailures = 0;
        co_return HeartbeatDecision{HeartbeatDecision::Kind::wait, kRegularInterval};
    }
    ++m_heartbeat.consecutiveFailures;
    if (m_heartbeat.consecutiveFailures >= kFailuresBeforeReconnect)
        co_return HeartbeatDecision{HeartbeatDecision::Kind::reconnect, {}};
    co_return HeartbeatDecision{HeartbeatDecision::Kind::wait, kRetryInterval};
}

QCoro::Task<bool> SSHSession::probeConnection(std::shared_ptr<ssh::SshClient> client)
{
    // The command and the limit race; the first answer wins.
    ssh::Pending<bool> outcome;
    auto channel = std::make_shared<std::weak_ptr<ssh::SshChannel>>();
    clock()->after(kProbeLimit, [outcome, channel] {
        outcome.set(false);
        if (auto open = channel->lock())
            open->close();
    });
    runProbeCommand(std::move(client), outcome, channel);
    co_return co_await outcome;
}

QCoro::Task<void> SSHSession::checkLiveness()
{
    if (!m_isConnected)
        co_return;
    QPointer<SSHSession> self(this);
    QCoro::Task<std::optional<HeartbeatDecision>> ticking = heartbeatTick();
    std::optional<HeartbeatDecision> decision = co_await ticking;
    if (!self || !decision)
        co_return;
    if (decision->kind == HeartbeatDecision::Kind::reconnect)
        co_await reconnect();
    else if (decision->delay != kRegularInterval)
        startHeartbeat(decision->delay, false);
}

QCoro::Task<void> SSHSession::reconnect()
{
    if (!m_lastInfo || m_isReconnecting)
        co_return;
    const SSHConnectionInfo info = *m_lastInfo;
    QPointer<SSHSession> self(this);
    publish(Field::isReconnecting, m_isReconnecting, true);
    co_await disconnect();
    if (!self)
        co_return;
    const int attempts = int(reconnectDelays.size());
    for (int i = 1; i <= attempts; ++i) {
        publish(Field::reconnectAttempt, m_reconnectAttempt, std::optional<int>(i));
        publish(Field::statusMessage, m_statusMessage,
                std::optional<QString>(QStringLiteral("Connection lost. Reconnecting (%1/%2)…")
                                           .arg(QString::number(i), QString::number(attempts))));
        const std::chrono::seconds wait = reconnectDelays[size_t(i - 1)];
        if (wait > 0s) {
            // A run of its own: the teardown above cancelled the heartbeat
            // this reconnect may run in, and the wait lasts its full length.
            QCoro::Task<void> waiting = waitFor(clock(), wait);
            co_await waiting;
            if (!self)
                co_return;
        }
        QCoro::Task<void> connecting = connect(info);
        co_await connecting;
        if (!self)
            co_return;
        if (m_isConnected) {
            publish(Field::isReconnecting, m_isReconnecting, false);
            publish(Field::reconnectAttempt, m_reconnectAttempt, std::optional<int>());
            co_return;
        }
    }
    publish(Field::isReconnecting, m_isReconnecting, false);
    publish(Field::reconnectAttempt, m_reconnectAttempt, std::optional<int>());
    if (!m_error)
        publish(Field::error, m_error, std::optional<QString>(QStringLiteral("Connection lost and could not be re-established.")));
}

QCoro::Task<void> SSHSession::disconnect()
{
    ++m_connectGeneration;
    publish(Field::isConnecting, m_isConnecting, false);
    publish(Field::statusMessage, m_statusMessage, std::optional<QString>());
    if (auto run = std::exchange(m_heartbeatRun, nullptr))
        run->cancel();
    // The plain shell's task ends with its channel when the client closes;
    // the generation raised above keeps it from reconnecting.
    endQuorlAndDesktop();
    publish(Field::quorlEntry, m_quorlEntry, std::optional<QuorlEntryState>());
    m_agentForwarding->disconnected();
    setLocalShell(nullptr);
    if (auto client = std::exchange(m_sshClient, nullptr))
        client->close();
    m_link.reset();
    m_quorlBinDirFirst = false;
    m_outboundWriter.reset();
    if (auto queue = std::exchange(m_outQueue, nullptr))
        queue->finish();
    publish(Field::isConnected, m_isConnected, false);
    stopTunnel();
    co_return;
}

} // namespace kestrow

#include "ssh/client/SSHByteStream.h"

#include "ssh/client/MainThread.h"
#include "ssh/client/SshChannel.h"
#include "ssh/client/SshClient.h"

#include <QCoreApplication>
#include <QTimer>
#include <coroutine>

namespace kestrow::ssh {

namespace {

struct ChannelState {
    std::shared_ptr<SshChannel> channel;
    bool closedByUs = false;
    bool onRequest = false;
    int readCredits = 0;
    std::coroutine_handle<> waitingForCredit;

    void wake()
    {
        if (auto h = std::exchange(waitingForCredit, {}))
            h.resume();
    }
};

// Suspends the pump until a read is requested or the stream is closed.
struct CreditWait {
    ChannelState *state;
    bool await_ready() const noexcept { return state->readCredits > 0 || state->closedByUs; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { state->waitingForCredit = h; }
    void await_resume() const noexcept {}
};

class SshChannelHalf final : public SSHByteStream::Channel {
public:
    explicit SshChannelHalf(std::shared_ptr<ChannelState> state) : m_state(std::move(state)) {}
    ~SshChannelHalf() override = default;

    QCoro::Task<Result<>> writeAndFlush(QByteArray bytes) override
    {
        auto state = m_state;
        if (state->closedByUs || state->channel->isEnded())
            co_return fail(QStringLiteral("The channel is closed."));
        auto written = co_await state->channel->write(std::move(bytes));
        if (!written)
            co_return std::unexpected(written.error().toError());
        co_return Result<>{};
    }
    void closeOutput() override
    {
        if (m_state->closedByUs || m_state->channel->isEnded())
            return;
        // Queued behind every write already handed over.
        [](std::shared_ptr<ChannelState> state) -> QCoro::Task<void> {
            co_await state->channel->sendEof();
        }(m_state);
    }
    void close() override
    {
        if (m_state->closedByUs)
            return;
        m_state->closedByUs = true;
        m_state->channel->close();
        m_state->wake();
    }
    void requestRead() override
    {
        ++m_state->readCredits;
        m_state->wake();
    }

private:
    std::shared_ptr<ChannelState> m_state;
};

// Copies the channel's data into the inbound stream until the channel ends.
// Our own close ends the stream without an error; a failure closes the channel.
QCoro::Task<void> pump(std::shared_ptr<ChannelState> state, std::shared_ptr<ByteStream> inbound)
{
    for (;;) {
        if (state->onRequest) {
            co_await CreditWait{state.get()};
            if (state->readCredits > 0)
                --state->readCredits;
        }
        auto chunk = co_await state->channel->read();
        if (!chunk) {
            if (state->closedByUs)
                inbound->finish();
            else {
                inbound->finish(chunk.error().toError());
                state->closedByUs = true;
                state->channel->close();
            }
            co_return;
        }
        if (!*chunk) {
            inbound->finish();
            co_return;
        }
        if (!(*chunk)->isStderr)
            inbound->yield(std::move((*chunk)->data));
    }
}

} // namespace

std::shared_ptr<SSHByteStream> SSHByteStream::overChannel(std::shared_ptr<SshChannel> channel, Reads reads)
{
    auto state = std::make_shared<ChannelState>();
    state->channel = std::move(channel);
    state->onRequest = reads == Reads::onRequest;
    auto inbound = std::make_shared<ByteStream>();
    pump(state, inbound);
    return std::make_shared<SSHByteStream>(std::make_shared<SshChannelHalf>(state), inbound);
}

QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> SSHByteStream::openWithin(std::shared_ptr<SshClient> client,
                                                                            ChannelSpec spec,
                                                                            std::chrono::milliseconds timeLimit)
{
    using Outcome = SshResult<std::shared_ptr<SshChannel>>;
    Pending<Outcome> race;
    QTimer::singleShot(timeLimit, QCoreApplication::instance(), [race] {
        race.set(sshFail(SshErrorKind::ChannelFailed,
                         QStringLiteral("The SSH server did not open the forwarding channel in time.")));
    });
    [](std::shared_ptr<SshClient> c, ChannelSpec spec, Pending<Outcome> race) -> QCoro::Task<void> {
        auto opened = co_await c->openChannel(std::move(spec));
        if (race.isSet()) {
            if (opened)
                (*opened)->close(); // the race is lost: nobody will use it
            co_return;
        }
        race.set(std::move(opened));
    }(std::move(client), std::move(spec), race);
    co_return co_await race;
}

QCoro::Task<SshResult<std::shared_ptr<SSHByteStream>>> SSHByteStream::open(std::shared_ptr<SshClient> client,
                                                                       QByteArray targetHost, quint16 targetPort,
                                                                       QByteArray originHost, int originPort,
                                                                       std::chrono::milliseconds timeLimit,
                                                                       Reads reads)
{
    auto outcome = co_await openWithin(
        std::move(client),
        ChannelSpec::directTcpip(std::move(targetHost), targetPort, std::move(originHost), originPort), timeLimit);
    if (!outcome)
        co_return std::unexpected(outcome.error());
    co_return overChannel(std::move(*outcome), reads);
}

QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> SSHByteStream::openRelay(std::shared_ptr<SshClient> client,
                                                                           QByteArray targetHost, quint16 targetPort,
                                                                           QByteArray originHost, int originPort,
                                                                           std::chrono::milliseconds timeLimit,
                                                                           int localFd)
{
    ChannelSpec spec = ChannelSpec::directTcpip(std::move(targetHost), targetPort, std::move(originHost), originPort);
    spec.relayFd = localFd;
    co_return co_await openWithin(std::move(client), std::move(spec), timeLimit);
}

} // namespace kestrow::ssh

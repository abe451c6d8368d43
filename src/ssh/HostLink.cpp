#include "ssh/HostLink.h"

#include "ssh/LocalCommand.h"
#include "ssh/LocalCommandError.h"
#include "ssh/client/MainThread.h"
#include "ssh/client/SshClient.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>

namespace kestrow {

namespace {

// How long a command whose input has ended may take to finish on its own
// before its channel is closed (the same grace a local command gets).
constexpr std::chrono::milliseconds kCloseGrace{2000};

// Copies standard output of the channel into the stream until the channel
// ends; once the caller is done, output is read and dropped so the end is
// still seen. `ended` is set when the channel has ended.
QCoro::Task<void> pump(std::shared_ptr<ssh::SshChannel> channel, std::shared_ptr<ByteStream> stream,
                       std::shared_ptr<bool> abandoned, ssh::Pending<bool> ended)
{
    for (;;) {
        // While the consumer is behind (a pane's terminal still parsing), the
        // rest waits in the channel and behind the SSH window.
        co_await stream->room();
        auto chunk = co_await channel->read();
        if (*abandoned) {
            // The caller is done: the stream ends quietly, with nothing more.
            stream->finish();
            if (!chunk || !*chunk)
                break;
            continue;
        }
        if (!chunk) {
            stream->finish(chunk.error().toError());
            break;
        }
        if (!*chunk) {
            const int status = channel->exitStatus().value_or(0);
            if (status != 0)
                stream->finish(ssh::SshError::commandFailed(status).toError());
            else
                stream->finish();
            break;
        }
        if (!(*chunk)->isStderr)
            stream->yield(std::move((*chunk)->data));
    }
    ended.set(true);
}

QCoro::Task<Result<>> writeToChannel(std::weak_ptr<ssh::SshChannel> channel, QByteArray bytes)
{
    auto ch = channel.lock();
    if (!ch)
        co_return std::unexpected(LocalCommandError::closed());
    auto written = co_await ch->write(std::move(bytes));
    if (!written)
        co_return std::unexpected(written.error().toError());
    co_return Result<>{};
}

} // namespace

std::shared_ptr<ssh::SshClient> HostLink::sshClient() const
{
    const auto *c = std::get_if<std::shared_ptr<ssh::SshClient>>(&m_target);
    return c ? *c : nullptr;
}

QCoro::Task<Result<QString>> HostLink::run(QString command) const
{
    if (const LocalHost *local = localHost()) {
        auto r = co_await LocalCommand::run(command, *local, ExecResult::kNoCap);
        if (!r)
            co_return std::unexpected(r.error());
        if (r->exitCode != 0)
            co_return std::unexpected(LocalCommandError::exit(r->exitCode, r->stderrText()));
        co_return r->stdoutText();
    }
    auto client = sshClient();
    auto r = co_await client->execCollect(command.toUtf8());
    if (!r)
        co_return std::unexpected(r.error().toError());
    if (r->exitStatus != 0)
        co_return std::unexpected(ssh::SshError::commandFailed(r->exitStatus).toError());
    co_return QString::fromUtf8(r->stdoutBytes);
}

QCoro::Task<Result<ExecResult>> HostLink::run(QString command, qint64 maxBytes) const
{
    if (const LocalHost *local = localHost())
        co_return co_await LocalCommand::run(command, *local, maxBytes);
    auto client = sshClient();
    auto r = co_await client->execCollect(command.toUtf8(), maxBytes);
    if (!r) {
        if (r.error().kind == ssh::SshErrorKind::TooLarge)
            co_return std::unexpected(ExecResult::tooLarge());
        co_return std::unexpected(r.error().toError());
    }
    co_return ExecResult{std::move(r->stdoutBytes), std::move(r->stderrBytes), r->exitStatus};
}

QCoro::Task<Result<>> HostLink::duplex(QString command, DuplexBody body) const
{
    if (const LocalHost *local = localHost())
        co_return co_await LocalCommand::duplex(command, *local, std::move(body));
    auto client = sshClient();
    ssh::ChannelSpec spec;
    spec.kind = ssh::ChannelSpec::Kind::Exec;
    spec.command = command.toUtf8();
    spec.terminal = true;
    auto opened = co_await client->openChannel(std::move(spec));
    if (!opened)
        co_return std::unexpected(opened.error().toError());
    std::shared_ptr<ssh::SshChannel> channel = *opened;
    auto stream = std::make_shared<ByteStream>();
    auto abandoned = std::make_shared<bool>(false);
    ssh::Pending<bool> ended;
    pump(channel, stream, abandoned, ended);
    std::weak_ptr<ssh::SshChannel> weak = channel;
    DuplexStdin input{[weak](QByteArray bytes) { return writeToChannel(weak, std::move(bytes)); }};
    Result<> outcome = co_await body(stream, input);
    *abandoned = true;
    stream->finish();
    if (!ended.isSet()) {
        // Closing the channel at once would cut off input the command has not
        // read yet (quorl's release line): end the input after what was
        // written, and give the command a moment to finish on its own.
        QTimer::singleShot(kCloseGrace, QCoreApplication::instance(), [ended] { ended.set(false); });
        if (co_await channel->sendEof())
            co_await ended;
    }
    channel->close();
    co_return outcome;
}

} // namespace kestrow

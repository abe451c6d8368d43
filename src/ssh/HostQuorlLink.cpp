#include "ssh/HostQuorlLink.h"

#include "ssh/client/MainThread.h"

#include <QPointer>

namespace kestrow {

namespace {

// A duplex run driven by the host link: writes go to the command's input in
// order. close() ends the body at once: the link then ends the command's input
// after every write made before it (so a last line such as quorl's release
// still arrives), lets the command finish and closes it.
class HostDuplexRun final : public QuorlDuplexRun {
public:
    HostDuplexRun(HostLink link, QString command) { start(std::move(link), std::move(command)); }
    // A run dropped without close() still ends its command.
    ~HostDuplexRun() override
    {
        m_closed = true;
        m_ended = true; // no signal from a run being destroyed
        wakeReader();
        m_done.set(true);
    }

    void write(const QByteArray &bytes) override
    {
        if (m_closed)
            return;
        if (!m_input) {
            m_pending.append(bytes);
            return;
        }
        send(bytes);
    }
    void close() override
    {
        if (m_closed)
            return;
        m_closed = true;
        // The reader stops here (a last `ended` without error); the run goes
        // once the link has closed the command, at once when it already has.
        wakeReader();
        m_done.set(true);
        if (m_linkDone)
            deleteLater();
    }

    void setOutputHeld(bool held) override
    {
        m_outputHeld = held;
        if (auto out = m_output.lock())
            out->setHeld(held);
    }

private:
    void send(const QByteArray &bytes)
    {
        // Each write is handed to the link as it comes, so their order holds,
        // and so does the link's end of input that follows the body.
        auto task = [](QPointer<HostDuplexRun> self, DuplexStdin in, QByteArray b) -> QCoro::Task<void> {
            auto r = co_await in.write(b);
            if (self && !r && !self->m_closed)
                self->endWith(r.error().message);
        };
        task(QPointer<HostDuplexRun>(this), *m_input, bytes);
    }
    // Ends the output reader with end-of-stream so it never waits past close.
    void wakeReader()
    {
        if (auto out = m_output.lock())
            out->finish();
    }
    void endWith(std::optional<QString> error)
    {
        if (m_ended)
            return;
        m_ended = true;
        // After close() the run ends quietly, whatever the command did.
        Q_EMIT ended(m_closed ? std::nullopt : std::move(error));
        m_done.set(true);
    }

    static QCoro::Task<void> pump(QPointer<HostDuplexRun> self, std::shared_ptr<ByteStream> out)
    {
        for (;;) {
            auto chunk = co_await out->next();
            if (!self)
                co_return;
            if (self->m_closed) {
                self->endWith(std::nullopt);
                co_return;
            }
            if (!chunk) {
                self->endWith(chunk.error().message);
                co_return;
            }
            if (!*chunk) {
                self->endWith(std::nullopt);
                co_return;
            }
            Q_EMIT self->output(**chunk);
        }
    }

    void start(HostLink link, QString command)
    {
        QPointer<HostDuplexRun> self(this);
        ssh::Pending<bool> done = m_done;
        auto body = [self, done](std::shared_ptr<ByteStream> out, DuplexStdin in) -> QCoro::Task<Result<>> {
            if (self) {
                self->m_input = in;
                self->m_output = out;
                out->setHeld(self->m_outputHeld);
                // Writes made before the command started go first, even after
                // close(): they may hold the last word, such as a release.
                for (const QByteArray &b : std::exchange(self->m_pending, {}))
                    self->send(b);
                if (!self->m_closed) {
                    Q_EMIT self->started();
                    if (self)
                        pump(self, out);
                }
            }
            co_await done;
            // The link stops feeding the stream once the body returns; ending
            // it here lets the reader finish instead of waiting for ever.
            out->finish();
            co_return Result<>{};
        };
        auto run = [](QPointer<HostDuplexRun> self, HostLink link, QString command,
                      DuplexBody body) -> QCoro::Task<void> {
            auto r = co_await link.duplex(command, body);
            if (!self)
                co_return;
            self->m_linkDone = true;
            if (!r)
                self->endWith(r.error().message);
            if (self->m_closed)
                self->deleteLater();
        };
        run(self, std::move(link), std::move(command), body);
    }

    std::optional<DuplexStdin> m_input;
    std::weak_ptr<ByteStream> m_output;
    QList<QByteArray> m_pending;
    ssh::Pending<bool> m_done;
    bool m_closed = false;
    bool m_outputHeld = false;
    bool m_ended = false;
    bool m_linkDone = false;
};

} // namespace

QCoro::Task<Result<QString>> HostQuorlLink::run(const QString &commandLine)
{
    co_return co_await m_link.run(commandLine);
}

QCoro::Task<Result<QuorlExecResult>> HostQuorlLink::exec(const QString &commandLine, qint64 maxBytes)
{
    auto r = co_await m_link.run(commandLine, maxBytes);
    if (!r && r.error().code == ExecResult::TooLarge)
        co_return fail(r.error().message, kQuorlOutputTooLarge);
    if (!r)
        co_return std::unexpected(r.error());
    co_return QuorlExecResult{r->stdoutBytes, r->stderrBytes, r->exitCode};
}

QuorlDuplexRun *HostQuorlLink::duplex(const QString &commandLine)
{
    return new HostDuplexRun(m_link, commandLine);
}

} // namespace kestrow

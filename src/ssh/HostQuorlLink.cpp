#include "ssh/HostQuorlLink.h"

#include "ssh/client/MainThread.h"

#include <QPointer>

namespace kestrow {

namespace {

// A duplex run driven by the host link: writes go to the command's input in
// order; close() ends the body, which closes the command.
class HostDuplexRun final : public QuorlDuplexRun {
public:
    HostDuplexRun(HostLink link, QString command) { start(std::move(link), std::move(command)); }
    // A run dropped without close() still ends its command.
    ~HostDuplexRun() override
    {
        m_closed = true;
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
        // The caller has let go: the run goes once its command has ended.
        if (m_ended)
            deleteLater();
        else
            connect(this, &QuorlDuplexRun::ended, this, &QObject::deleteLater);
        finishWhenWritten();
    }

private:
    void send(const QByteArray &bytes)
    {
        // Writes are queued in order by the link; a failed one ends the run.
        auto task = [](QPointer<HostDuplexRun> self, DuplexStdin in, QByteArray b) -> QCoro::Task<void> {
            auto r = co_await in.write(b);
            if (!self)
                co_return;
            --self->m_inFlight;
            if (!r && !self->m_closed)
                self->endWith(r.error().message);
            self->finishWhenWritten();
        };
        ++m_inFlight;
        task(QPointer<HostDuplexRun>(this), *m_input, bytes);
    }
    // After close(), the body returns (and the command closes) only once what
    // was written before it, such as quorl's release line, has gone out.
    void finishWhenWritten()
    {
        if (m_closed && m_input && m_inFlight == 0)
            m_done.set(true);
    }
    void endWith(std::optional<QString> error)
    {
        if (m_ended)
            return;
        m_ended = true;
        Q_EMIT ended(error);
        m_done.set(true);
    }

    static QCoro::Task<void> pump(QPointer<HostDuplexRun> self, std::shared_ptr<ByteStream> out)
    {
        for (;;) {
            auto chunk = co_await out->next();
            if (!self)
                co_return;
            if (!chunk) {
                self->endWith(self->m_closed ? std::nullopt : std::optional<QString>(chunk.error().message));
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
                Q_EMIT self->started();
                for (const QByteArray &b : std::exchange(self->m_pending, {}))
                    self->send(b);
                pump(self, out);
                self->finishWhenWritten();
            }
            co_await done;
            // The link stops feeding the stream once the body returns; ending
            // it here lets the pump finish instead of waiting for ever.
            out->finish();
            co_return Result<>{};
        };
        auto run = [](QPointer<HostDuplexRun> self, HostLink link, QString command,
                      DuplexBody body) -> QCoro::Task<void> {
            auto r = co_await link.duplex(command, body);
            if (self && !r)
                self->endWith(r.error().message);
        };
        run(self, std::move(link), std::move(command), body);
    }

    std::optional<DuplexStdin> m_input;
    QList<QByteArray> m_pending;
    ssh::Pending<bool> m_done;
    int m_inFlight = 0;
    bool m_closed = false;
    bool m_ended = false;
};

} // namespace

QCoro::Task<Result<QString>> HostQuorlLink::run(const QString &commandLine)
{
    co_return co_await m_link.run(commandLine);
}

QCoro::Task<Result<QuorlExecResult>> HostQuorlLink::exec(const QString &commandLine, qint64 maxBytes)
{
    auto r = co_await m_link.run(commandLine, maxBytes);
    if (!r)
        co_return std::unexpected(r.error());
    co_return QuorlExecResult{r->stdoutBytes, r->stderrBytes, r->exitCode};
}

QuorlDuplexRun *HostQuorlLink::duplex(const QString &commandLine)
{
    return new HostDuplexRun(m_link, commandLine);
}

} // namespace kestrow

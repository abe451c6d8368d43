#include "quorl/QuorlPaneStream.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kestrow {

namespace {

QString overlongLine()
{
    return QStringLiteral("quorl sent a line larger than %1 MiB; the pane stream was ended.")
        .arg(QuorlPaneStream::kLineLimit / (1024 * 1024));
}

} // namespace

template <class OnEvent>
bool QuorlPaneStream::FrameReader::cut(QByteArrayView chunk, OnEvent &&onEvent)
{
    if (m_ended)
        return true;
    const bool fits = m_cutter.feed(chunk, [&](QByteArrayView line) {
        if (m_ended)
            return;
        QuorlStreamEvent event = readStreamLine(line);
        if (event.kind == QuorlStreamEvent::Kind::ignored)
            return;
        // Nothing after the end is read.
        m_ended = event.kind == QuorlStreamEvent::Kind::closed;
        onEvent(std::move(event));
    });
    if (!fits)
        m_ended = true;
    return fits;
}

void QuorlPaneStream::FrameReader::read(QByteArrayView chunk, const std::function<void(QByteArrayView)> &output)
{
    auto tell = [this](QuorlStreamEvent event) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [stream = m_stream, run = m_run, event = std::move(event)] {
                if (stream && stream->m_runNumber == run)
                    stream->handleEvent(event);
            },
            Qt::QueuedConnection);
    };
    if (m_runEnd) {
        QuorlStreamEvent end;
        end.kind = QuorlStreamEvent::Kind::closed;
        end.reason = *std::exchange(m_runEnd, std::nullopt);
        tell(std::move(end));
        return;
    }
    const bool fits = cut(chunk, [&](QuorlStreamEvent &&event) {
        if (event.kind != QuorlStreamEvent::Kind::frame) {
            tell(std::move(event));
            return;
        }
        output(event.bytes);
        if (event.full) {
            event.bytes.clear();
            tell(std::move(event));
        }
    });
    if (!fits) {
        QuorlStreamEvent end;
        end.kind = QuorlStreamEvent::Kind::closed;
        end.reason = overlongLine();
        tell(std::move(end));
    }
}

QuorlPaneStream::QuorlPaneStream(QString paneId, QuorlLinkPtr link, int cols, int rows, MakeCommand makeCommand,
                                 QObject *parent)
    : QObject(parent), m_paneId(std::move(paneId)), m_link(std::move(link)), m_makeCommand(std::move(makeCommand)),
      m_cols(cols), m_rows(rows)
{
    m_resizeTimer.setSingleShot(true);
    m_resizeTimer.setInterval(std::chrono::milliseconds(200));
    connect(&m_resizeTimer, &QTimer::timeout, this, &QuorlPaneStream::applyPendingSize);
}

QuorlPaneStream::~QuorlPaneStream()
{
    // A stream that goes away without close leaves no command behind.
    dropRun();
}

void QuorlPaneStream::start()
{
    if (m_run)
        return;
    closeQueue();
    // The shared writer: items reach the command's input in queue order, a
    // sequence holding the queue for its delay (the Return after a prompt
    // never comes early).
    ++m_runNumber;
    m_reader.reset();
    m_readerGiven = false;
    m_queue = std::make_shared<OutboundQueue>();
    QPointer<QuorlPaneStream> self(this);
    OutboundSink sink = [self](QByteArray bytes) -> QCoro::Task<Result<>> {
        if (!self || !self->m_run)
            co_return fail(QStringLiteral("The pane stream ended."));
        self->m_run->write(bytes);
        co_return Result<>{};
    };
    m_writer = OutboundWriter::start(m_queue, std::move(sink), {});
    QuorlDuplexRun *run = m_link->duplex(m_makeCommand(m_cols, m_rows));
    m_run = run;
    // Signals of a run are only connected while it is the current one, so a
    // dropped run winding down can never end a later one.
    connect(run, &QuorlDuplexRun::started, this, [this] {
        if (!m_isOpen) {
            m_isOpen = true;
            Q_EMIT changed();
        }
    });
    connect(run, &QuorlDuplexRun::output, this, [this](const QByteArray &chunk) { receive(chunk); });
    run->setOutputHeld(m_outputHeld);
    connect(run, &QuorlDuplexRun::ended, this, [this](const std::optional<QString> &error) { runEnded(error); });
}

void QuorlPaneStream::closeQueue()
{
    if (m_writer)
        m_writer->cancel();
    m_writer.reset();
    if (m_queue)
        m_queue->finish();
    m_queue.reset();
}

void QuorlPaneStream::dropRun()
{
    closeQueue();
    if (QuorlDuplexRun *run = m_run.data()) {
        disconnect(run, nullptr, this, nullptr);
        run->close(); // closes input, grants a grace time, then terminates
    }
    m_run.clear();
}

void QuorlPaneStream::close()
{
    m_closeRequested = true;
    m_resizeTimer.stop();
    m_pendingSize.reset();
    if (m_queue) {
        // A sequence still waiting for its second half is cut short: what
        // was queued behind it goes out, then the release.
        std::deque<OutboundItem> left = m_queue->takeAll();
        closeQueue();
        if (m_run) {
            for (const OutboundItem &item : left)
                m_run->write(item.leading);
            m_run->write(QuorlStreamMessage::release() + '\n');
        }
    }
    dropRun();
    if (m_isOpen) {
        m_isOpen = false;
        Q_EMIT changed();
    }
}

void QuorlPaneStream::restart()
{
    close();
    m_reader.reset();
    m_readerGiven = false;
    m_pending.clear();
    m_pendingBytes = 0;
    m_lastError.reset();
    m_closeRequested = false;
    m_sawFullFrame = false;
    Q_EMIT changed();
    start();
}

void QuorlPaneStream::updateSize(int cols, int rows)
{
    if (cols < 20 || rows < 4)
        return;
    if (m_run) {
        scheduleResize(cols, rows);
        return;
    }
    m_cols = cols;
    m_rows = rows;
    Q_EMIT changed();
    start();
    if (onAttachStarted)
        onAttachStarted(rows);
}

void QuorlPaneStream::scheduleResize(int cols, int rows)
{
    if (cols < 20 || rows < 4)
        return;
    m_pendingSize = std::make_pair(cols, rows);
    m_resizeTimer.start();
}

void QuorlPaneStream::applyPendingSize()
{
    if (!m_pendingSize)
        return;
    const auto [cols, rows] = *std::exchange(m_pendingSize, std::nullopt);
    if (cols == m_cols && rows == m_rows)
        return;
    const int oldRows = m_rows;
    m_cols = cols;
    m_rows = rows;
    Q_EMIT changed();
    sendLine(QString::fromLatin1(QuorlStreamMessage::resize(cols, rows)));
    if (oldRows != rows && onResizeSent)
        onResizeSent(oldRows, rows);
}

void QuorlPaneStream::send(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    enqueue(OutboundItem::bytes(QuorlStreamMessage::input(bytes) + '\n'));
}

void QuorlPaneStream::sendSequence(const QByteArray &first, std::chrono::milliseconds delay, const QByteArray &second)
{
    if (first.isEmpty() || second.isEmpty())
        return;
    enqueue(OutboundItem::sequence(QuorlStreamMessage::input(first) + '\n', delay,
                                   QuorlStreamMessage::input(second) + '\n'));
}

void QuorlPaneStream::sendLine(const QString &text)
{
    enqueue(OutboundItem::bytes(text.toUtf8() + '\n'));
}

void QuorlPaneStream::scrollToBottom()
{
    sendLine(scrollMessage(false, 65535));
}

QString QuorlPaneStream::scrollMessage(bool up, int lines)
{
    return QuorlStreamMessage::scroll(up, lines);
}

void QuorlPaneStream::enqueue(OutboundItem item)
{
    // Nothing is taken while no stream runs (before start, after an end).
    if (m_queue)
        m_queue->push(std::move(item));
}

void QuorlPaneStream::holdOutput(bool held)
{
    m_outputHeld = held;
    if (m_run)
        m_run->setOutputHeld(held);
}

std::shared_ptr<QuorlPaneStream::FrameReader> QuorlPaneStream::newReader()
{
    return std::shared_ptr<FrameReader>(new FrameReader(this, m_runNumber));
}

void QuorlPaneStream::receive(const QByteArray &chunk)
{
    if (!onFrames) {
        ingest(chunk);
        return;
    }
    // From here on the terminal reads with it (a line begun here goes on
    // there); the stream no longer touches it.
    if (!m_reader)
        m_reader = newReader();
    m_readerGiven = true;
    onFrames(chunk, m_reader);
}

void QuorlPaneStream::runEnded(const std::optional<QString> &error)
{
    if (!m_readerGiven || !onFrames) {
        finish(error);
        return;
    }
    // The output before the end is still being read on the terminal's
    // thread, and may hold the end's reason ("terminal.closed"): the end
    // goes the same way, behind it.
    auto end = newReader();
    end->m_runEnd = error;
    onFrames(QByteArray(1, '\n'), std::move(end));
    QTimer::singleShot(kEndAfterOutputLimit, this, [this, run = m_runNumber, error] {
        if (m_runNumber == run)
            finish(error);
    });
}

void QuorlPaneStream::ingest(QByteArrayView chunk)
{
    if (!m_reader || m_readerGiven) {
        // A reader given to a terminal may still be reading there.
        m_reader = newReader();
        m_readerGiven = false;
    }
    // Held: an event may restart the stream, which lets go of its reader.
    const std::shared_ptr<FrameReader> reader = m_reader;
    if (!reader->cut(chunk, [this](QuorlStreamEvent &&event) { handleEvent(event); }))
        finish(overlongLine());
}

void QuorlPaneStream::handleEvent(const QuorlStreamEvent &event)
{
    switch (event.kind) {
    case QuorlStreamEvent::Kind::ignored:
        return;
    case QuorlStreamEvent::Kind::frame:
        if (event.full && !m_sawFullFrame) {
            m_sawFullFrame = true;
            Q_EMIT changed();
        }
        if (onFrame)
            onFrame(event.full);
        if (!event.bytes.isEmpty())
            deliver(event.bytes);
        return;
    case QuorlStreamEvent::Kind::closed:
        finish(event.reason);
        return;
    }
}

void QuorlPaneStream::deliver(const QByteArray &bytes)
{
    if (onData) {
        onData(bytes);
        return;
    }
    m_pending.append(bytes);
    m_pendingBytes += bytes.size();
    while (m_pendingBytes > kPendingLimit && m_pending.size() >= 2)
        m_pendingBytes -= m_pending.takeFirst().size();
}

void QuorlPaneStream::flushPending()
{
    if (!onData || m_pending.isEmpty())
        return;
    const QList<QByteArray> blocks = std::exchange(m_pending, {});
    m_pendingBytes = 0;
    for (const QByteArray &block : blocks)
        onData(block);
}

void QuorlPaneStream::finish(const std::optional<QString> &reason)
{
    if (!m_isOpen && !m_run)
        return;
    m_isOpen = false;
    dropRun();
    if (reason && !reason->isEmpty())
        m_lastError = *reason;
    else if (!m_closeRequested)
        m_lastError = QStringLiteral("The pane stream ended.");
    Q_EMIT changed();
    if (onClosed)
        onClosed(reason);
}

bool QuorlPaneStream::wasTakenOver() const
{
    return m_lastError && m_lastError->contains(QLatin1String("taken over"));
}

void QuorlPaneStream::setScrollOffsetFromBottom(int offset)
{
    if (offset == m_scrollOffsetFromBottom)
        return;
    m_scrollOffsetFromBottom = offset;
    Q_EMIT changed();
}

void QuorlPaneStream::setShowsCachedPicture(bool shows)
{
    if (shows == m_showsCachedPicture)
        return;
    m_showsCachedPicture = shows;
    Q_EMIT changed();
}

} // namespace kestrow

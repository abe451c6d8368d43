#pragma once

#include "quorl/OutboundQueue.h"
#include "quorl/QuorlLink.h"
#include "quorl/QuorlStreamProtocol.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// The live terminal of one quorl pane: quorl's terminal-control command runs
// as a duplex command on the link, and newline-delimited JSON goes both ways.
// Lives on the main thread; observers watch `changed`.
class QuorlPaneStream : public QObject
{
    Q_OBJECT
public:
    using MakeCommand = std::function<QString(int cols, int rows)>;

    static constexpr qsizetype kPendingLimit = 524288;
    // The longest line a stream takes; a longer one ends the stream, so a
    // host printing an endless line cannot fill memory. Frames are far
    // smaller: quorl sends a screen's worth at a time.
    static constexpr qsizetype kLineLimit = qsizetype(16) * 1024 * 1024;

    QuorlPaneStream(QString paneId, QuorlLinkPtr link, int cols, int rows, MakeCommand makeCommand,
                    QObject *parent = nullptr);
    ~QuorlPaneStream() override;

    // Reads one run's output, a chunk at a time, on one thread at a time:
    // the stream's own (the main thread) or a terminal's, which then parses
    // each frame's bytes where it reads them. What else the output says (a
    // full frame, the end, a line past the limit) reaches the stream on the
    // main thread, after the output before it; once the stream has restarted
    // or gone, nothing.
    class FrameReader {
    public:
        // On the reading thread (not the main thread).
        void read(QByteArrayView chunk, const std::function<void(QByteArrayView)> &output);

    private:
        friend class QuorlPaneStream;
        FrameReader(QuorlPaneStream *stream, quint64 run) : m_stream(stream), m_run(run) {}
        // Hands each event the chunk completes to `onEvent`, in order;
        // false (and nothing more from then on) past the line limit.
        template <class OnEvent>
        bool cut(QByteArrayView chunk, OnEvent &&onEvent);

        QuorlLineCutter m_cutter{kLineLimit};
        // Copied on the reading thread, used on the main thread only.
        QPointer<QuorlPaneStream> m_stream;
        quint64 m_run;
        bool m_ended = false; // nothing more is read after the end or an overlong line
        // Set on a reader that only says the run has ended (with this
        // error), once the output before it has been read.
        std::optional<std::optional<QString>> m_runEnd;
    };

    // How long the end of a run waits for the output before it to be read
    // elsewhere, at the most (a terminal that went away reads no more).
    static constexpr std::chrono::milliseconds kEndAfterOutputLimit{2000};

    // Callbacks run on the main thread in the order output arrived; they may
    // close or restart the stream but must not delete it on the spot (use
    // deleteLater).
    std::function<void(const QByteArray &)> onData;
    // Output as it arrives, still in frames, for a terminal that reads it on
    // its own thread with `reader` (in place of onData); a terminal that
    // falls behind holds the output (holdOutput).
    std::function<void(QByteArray chunk, std::shared_ptr<FrameReader> reader)> onFrames;
    std::function<void(const std::optional<QString> &)> onClosed;
    // Each frame read on the main thread; a full one read elsewhere (onFrames).
    std::function<void(bool full)> onFrame;
    std::function<void(int oldRows, int newRows)> onResizeSent;
    std::function<void(int rows)> onAttachStarted;

    void start();
    void close();
    void restart();
    void updateSize(int cols, int rows);
    void scheduleResize(int cols, int rows);
    void send(const QByteArray &bytes);
    void sendSequence(const QByteArray &first, std::chrono::milliseconds delay, const QByteArray &second);
    void sendLine(const QString &text);
    void scrollToBottom();
    static QString scrollMessage(bool up, int lines);
    void flushPending();
    bool wasTakenOver() const;

    const QString &paneId() const { return m_paneId; }
    bool isOpen() const { return m_isOpen; }
    bool isRunning() const { return m_run != nullptr; }
    // While held, no more output is taken from quorl (its terminal is
    // behind); it waits at the source.
    void holdOutput(bool held);
    const std::optional<QString> &lastError() const { return m_lastError; }
    int cols() const { return m_cols; }
    int rows() const { return m_rows; }
    bool sawFullFrame() const { return m_sawFullFrame; }
    int scrollOffsetFromBottom() const { return m_scrollOffsetFromBottom; }
    void setScrollOffsetFromBottom(int offset);
    bool showsCachedPicture() const { return m_showsCachedPicture; }
    void setShowsCachedPicture(bool shows);
    qsizetype pendingBytes() const { return m_pendingBytes; }
    const QList<QByteArray> &pending() const { return m_pending; }

    // The pause that coalesces size reports (0.2 s unless a test sets it).
    void setResizeDebounce(std::chrono::milliseconds debounce) { m_resizeTimer.setInterval(debounce); }

    // Received output, as the run hands it over; public for tests and the
    // benchmark, which feed bytes without a command.
    void ingest(QByteArrayView chunk);

Q_SIGNALS:
    // Any published value changed: isOpen, lastError, cols, rows,
    // scrollOffsetFromBottom, sawFullFrame, showsCachedPicture.
    void changed();

private:
    void receive(const QByteArray &chunk);
    void runEnded(const std::optional<QString> &error);
    void handleEvent(const QuorlStreamEvent &event);
    std::shared_ptr<FrameReader> newReader();
    void deliver(const QByteArray &bytes);
    void finish(const std::optional<QString> &reason);
    void enqueue(OutboundItem item);
    void closeQueue();
    void dropRun();
    void applyPendingSize();

    QString m_paneId;
    QuorlLinkPtr m_link;
    MakeCommand m_makeCommand;

    QList<QByteArray> m_pending;
    qsizetype m_pendingBytes = 0;
    // Reads on the main thread until a terminal takes frames (onFrames),
    // which then reads with it on its own; the stream starts a new one when
    // it takes them back, or restarts.
    std::shared_ptr<FrameReader> m_reader;
    bool m_readerGiven = false;
    quint64 m_runNumber = 0;
    bool m_isOpen = false;
    std::optional<QString> m_lastError;
    bool m_closeRequested = false;
    int m_cols = 80;
    int m_rows = 24;
    int m_scrollOffsetFromBottom = 0;
    bool m_sawFullFrame = false;
    bool m_showsCachedPicture = false;

    QPointer<QuorlDuplexRun> m_run;      // set from start until finish or close
    bool m_outputHeld = false;
    // The input on its way to the run: open from start until finish or close.
    std::shared_ptr<OutboundQueue> m_queue;
    std::shared_ptr<OutboundWriter> m_writer;
    std::optional<std::pair<int, int>> m_pendingSize;
    QTimer m_resizeTimer;
};

} // namespace kestrow

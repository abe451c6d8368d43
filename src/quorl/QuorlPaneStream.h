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

    // Callbacks run on the main thread in the order output arrived; they may
    // close or restart the stream but must not delete it on the spot (use
    // deleteLater).
    std::function<void(const QByteArray &)> onData;
    std::function<void(const std::optional<QString> &)> onClosed;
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
    void handleLine(QByteArrayView line);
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
    QuorlLineCutter m_inBuffer{kLineLimit};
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

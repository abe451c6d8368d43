#include "workspace/QuorlPaneTerminal.h"

#include "connections/AppSettings.h"
#include "quorl/QuorlPaneStream.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalDelegate.h"
#include "ssh/views/TerminalRendererBinding.h"
#include "terminal/QuorlScreenTextSource.h"
#include "terminal/TerminalAppearance.h"
#include "terminal/TerminalSelectionArbiter.h"
#include "terminal/TerminalSelectionController.h"

#include <QApplication>
#include <QFontDatabase>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrow {

namespace {

class MainLoopStartTimer final : public PaneStartTimer {
public:
    MainLoopStartTimer()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto done = std::exchange(m_done, nullptr))
                done();
        });
    }
    void start(std::chrono::milliseconds wait, std::function<void()> done) override
    {
        m_done = std::move(done);
        m_timer.start(wait);
    }
    void cancel() override
    {
        m_timer.stop();
        m_done = nullptr;
    }

private:
    QTimer m_timer;
    std::function<void()> m_done;
};

bool uiTestCursor()
{
    return qEnvironmentVariable("KESTROW_UITEST") == QLatin1String("1");
}

int clampInt(long long v, long long lo, long long hi)
{
    return int(std::clamp(v, lo, hi));
}

} // namespace

std::unique_ptr<PaneStartTimer> makeMainLoopStartTimer()
{
    return std::make_unique<MainLoopStartTimer>();
}

// --- wheel relay -------------------------------------------------------------------

QuorlScrollRelay::QuorlScrollRelay(RendererAwareTerminalView *terminal, QObject *parent)
    : QObject(parent), m_terminal(terminal)
{
}

double QuorlScrollRelay::lineHeight() const
{
    if (!m_terminal)
        return 16;
    const int rows = m_terminal->rows();
    const double h = double(m_terminal->viewport()->height()) / double(rows < 2 ? 1 : rows);
    return std::max(h, 8.0);
}

void QuorlScrollRelay::handle(const QWheelEvent *event)
{
    // Precise (trackpad) deltas are points already; a wheel notch (120) is one line.
    double points = 0;
    if (!event->pixelDelta().isNull())
        points = event->pixelDelta().y();
    else
        points = event->angleDelta().y() / 120.0 * lineHeight();
    accumulate(points);
    if (event->phase() == Qt::ScrollEnd)
        endGesture();
}

void QuorlScrollRelay::accumulate(double points)
{
    if (!std::isfinite(points))
        return;
    if (m_accumulator.carry != 0 && points != 0 && ((m_accumulator.carry > 0) != (points > 0)))
        m_accumulator.carry = 0;
    m_accumulator.carry += points;
    if (m_flushScheduled)
        return;
    m_flushScheduled = true;
    // One flush covers every wheel event of this turn of the event loop.
    QTimer::singleShot(0, this, &QuorlScrollRelay::flush);
}

void QuorlScrollRelay::flush()
{
    m_flushScheduled = false;
    m_accumulator.lineHeight = lineHeight();
    if (const auto lines = m_accumulator.takeLines(); lines && send)
        send(lines->up, lines->lines);
}

// --- pane terminal -----------------------------------------------------------------

QuorlPaneTerminal::QuorlPaneTerminal(QuorlPaneStream *stream, QObject *parent)
    : QuorlPaneTerminal(stream, AppSettings::shared(), makeMainLoopStartTimer(), parent)
{
}

QuorlPaneTerminal::QuorlPaneTerminal(QuorlPaneStream *stream, AppSettings &settings,
                                     std::unique_ptr<PaneStartTimer> startTimer, QObject *parent)
    : QObject(parent), m_startTimer(std::move(startTimer))
{
    m_delegate = new SSHTerminalDelegate(this);
    auto *view = new RendererAwareTerminalView;
    m_view = view;
    m_scrollRelay = new QuorlScrollRelay(view, this);
    // The engine reports no mouse to the remote program: the wheel goes to quorl.
    view->setMouseReportingEnabled(false);

    QPointer<RendererAwareTerminalView> weakView(view);
    auto source = std::make_shared<QuorlScreenTextSource>(
        [weakView]() -> TerminalView * { return weakView.data(); }, QuorlScreenTextSource::DefaultLimit);
    view->setSelectionController(
        std::make_unique<TerminalSelectionController>(view, std::move(source), TerminalSelectionArbiter::shared()));

    m_renderer = std::make_unique<TerminalRendererBinding>(view, settings);

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(12);
    font.setWeight(QFont::Normal);
    view->setTerminalFont(font);

    m_palette = std::make_unique<TerminalPaletteBinding>(view);
    m_delegate->attach(view);

    if (uiTestCursor())
        view->core()->setCursorStyle(TerminalCursorShape::Block, false);
    // Output is parsed off the main thread; the selection catches up once a
    // frame.
    connect(view, &TerminalView::outputTaken, this, [self = QPointer<QuorlPaneTerminal>(this)] {
        if (self)
            if (auto *selection = self->selection())
                selection->scheduleSourceDidChange();
    });

    QPointer<QuorlPaneTerminal> self(this);
    m_delegate->onSend = [self](const QByteArray &bytes) {
        if (self && self->m_stream)
            self->m_stream->send(bytes);
    };
    m_delegate->onSizeChange = [self](int cols, int rows) {
        if (self)
            self->applySize(cols, rows);
    };

    attach(stream);
    scheduleStartFallback();

    m_scrollRelay->send = [self](bool up, int lines) {
        if (self)
            self->scroll(up, lines);
    };
    // The viewport receives the wheel; swallowing it there keeps the engine
    // from ever scrolling its own buffer.
    view->viewport()->installEventFilter(this);
    connect(view, &TerminalView::viewportReplaced, this, [this](QWidget *viewport) { viewport->installEventFilter(this); });

    selection()->scroll = [self](bool up, int lines) {
        if (self)
            self->scroll(up, lines);
    };
}

QuorlPaneTerminal::~QuorlPaneTerminal()
{
    if (m_startTimer)
        m_startTimer->cancel();
    if (m_stream) {
        m_stream->onData = nullptr;
        m_stream->onFrames = nullptr;
        m_stream->onFrame = nullptr;
        m_stream->onResizeSent = nullptr;
        m_stream->onAttachStarted = nullptr;
    }
    if (m_view)
        m_view->viewport()->removeEventFilter(this);
    // The bindings go before the view they watch.
    m_renderer.reset();
    m_palette.reset();
    delete m_view.data();
}

TerminalSelectionController *QuorlPaneTerminal::selection() const
{
    return m_view ? m_view->selectionController() : nullptr;
}

bool QuorlPaneTerminal::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Wheel && m_view && watched == m_view->viewport()) {
        m_scrollRelay->handle(static_cast<QWheelEvent *>(event));
        event->accept();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void QuorlPaneTerminal::attach(QuorlPaneStream *stream)
{
    m_stream = stream;
    if (!stream)
        return;
    QPointer<QuorlPaneTerminal> self(this);
    stream->onResizeSent = [self](int oldRows, int newRows) {
        if (self)
            self->onResizeSent(oldRows, newRows);
    };
    stream->onAttachStarted = [self](int rows) {
        if (self)
            self->onAttachStarted(rows);
    };
    // The pane's output is read out of its frames and parsed on its
    // terminal's own thread, as it arrives: the main thread only hands it
    // on. While the terminal is behind, the stream takes no more, and the
    // rest waits at the host.
    stream->onFrames = [self](QByteArray chunk, std::shared_ptr<QuorlPaneStream::FrameReader> reader) {
        if (!self || !self->m_view)
            return;
        auto unwrap = std::make_shared<const TerminalIntake::Unwrap>(
            [reader = std::move(reader)](QByteArrayView wrapped, const std::function<void(QByteArrayView)> &parse) {
                reader->read(wrapped, parse);
            });
        self->takeOutput(std::move(chunk), std::move(unwrap));
    };
    // Set last: it hands over the output the stream buffered meanwhile.
    stream->onData = [self](const QByteArray &bytes) {
        if (self)
            self->takeOutput(bytes, {});
    };
}

void QuorlPaneTerminal::takeOutput(QByteArray bytes, std::shared_ptr<const TerminalIntake::Unwrap> unwrap)
{
    if (!m_view || m_view->takeOutput(std::move(bytes), std::move(unwrap)) || m_outputHeld)
        return;
    m_outputHeld = true;
    if (m_stream)
        m_stream->holdOutput(true);
    releaseOutputWhenRoom();
}

QCoro::Task<void> QuorlPaneTerminal::releaseOutputWhenRoom()
{
    QPointer<QuorlPaneTerminal> self(this);
    co_await m_view->outputRoom();
    if (!self)
        co_return;
    m_outputHeld = false;
    if (m_stream)
        m_stream->holdOutput(false);
}

void QuorlPaneTerminal::applySize(int cols, int rows)
{
    if (cols < 20 || rows < 4 || !m_stream)
        return;
    if (!m_sessionVisible && !m_stream->isRunning()) {
        m_pendingSize = std::pair{cols, rows};
        return;
    }
    m_pendingSize.reset();
    // Starts the stream at this size, or has it resize (debounced there).
    m_stream->updateSize(cols, rows);
}

void QuorlPaneTerminal::setSessionVisible(bool visible)
{
    if (visible == m_sessionVisible)
        return;
    m_sessionVisible = visible;
    if (!visible) {
        if (m_startTimer)
            m_startTimer->cancel();
        return;
    }
    if (!m_stream || m_stream->isRunning())
        return;
    if (const auto size = std::exchange(m_pendingSize, std::nullopt))
        applySize(size->first, size->second);
    else
        scheduleStartFallback();
}

void QuorlPaneTerminal::scheduleStartFallback()
{
    if (!m_startTimer)
        return;
    m_startTimer->cancel();
    if (!m_sessionVisible)
        return;
    QPointer<QuorlPaneTerminal> self(this);
    m_startTimer->start(StartFallback, [self] {
        if (self && self->m_stream && !self->m_stream->isRunning())
            self->m_stream->start();
    });
}

void QuorlPaneTerminal::rebind(QuorlPaneStream *stream)
{
    if (stream == m_stream.data())
        return;
    if (m_stream) {
        m_stream->onData = nullptr;
        m_stream->onFrames = nullptr;
        m_stream->onFrame = nullptr;
        m_stream->onResizeSent = nullptr;
        m_stream->onAttachStarted = nullptr;
    }
    if (stream) {
        // The view still shows the old output until the new stream's first full frame.
        QPointer<QuorlPaneStream> weak(stream);
        QTimer::singleShot(0, stream, [weak] {
            if (weak)
                weak->setShowsCachedPicture(true);
        });
    }
    attach(stream);
    // Laid out: a layout (or the owner) gave the view a size of its own.
    if (m_view && m_view->testAttribute(Qt::WA_Resized) && m_view->width() > 0 && m_view->height() > 0 && stream)
        stream->updateSize(m_view->cols(), m_view->rows());
    else
        scheduleStartFallback();
}

int QuorlPaneTerminal::offsetFromBottom() const
{
    if (m_programScrolled)
        return 0;
    return std::max(0, m_track.maxLines - m_track.line);
}

void QuorlPaneTerminal::publishOffset()
{
    if (m_stream)
        m_stream->setScrollOffsetFromBottom(offsetFromBottom());
}

void QuorlPaneTerminal::applyScrollReport(int o, int m, int /*viewportRows*/)
{
    if (m != 0) {
        if (m_programScrolled) {
            m_programScrolled = false;
            m_notches.carry = 0;
        }
        if (m == m_track.maxLines && o == m_track.maxLines - m_track.line)
            return;
        m_track.maxLines = std::max(m, 0);
        m_track.line = m_track.maxLines - std::clamp(o, 0, m_track.maxLines);
        publishOffset();
        return;
    }
    if (m_programScrolled)
        return;
    m_programScrolled = true;
    m_notches.carry = 0;
    m_track.maxLines = ProgramScrolledMax;
    m_track.line = ProgramScrolledMax / 2;
    publishOffset();
}

void QuorlPaneTerminal::sendNotches(int rows)
{
    const int n = m_notches.take(rows);
    for (int i = 0; i < std::abs(n); ++i) {
        if (!m_stream)
            return;
        m_stream->sendLine(QuorlPaneStream::scrollMessage(n > 0, 1));
    }
}

void QuorlPaneTerminal::scroll(bool up, int lines)
{
    // quorl takes at most 65535 lines a request; bounding the count here also
    // bounds the single-line notches of program-scrolled mode.
    lines = std::clamp(lines, 0, 65535);
    if (m_programScrolled) {
        sendNotches(up ? lines : -lines);
        return;
    }
    if (m_stream && lines > 0)
        m_stream->sendLine(QuorlPaneStream::scrollMessage(up, lines));
    const long long moved = up ? -(long long)lines : (long long)lines;
    m_track.line = clampInt(m_track.line + moved, 0, m_track.maxLines);
    publishOffset();
}

void QuorlPaneTerminal::scrollToBottom()
{
    if (!m_programScrolled) {
        m_track.line = m_track.maxLines;
        publishOffset();
    }
    if (m_stream)
        m_stream->scrollToBottom();
}

void QuorlPaneTerminal::anchorResize(int oldRows, int newRows, int offset)
{
    const ScrollTrack::Adjustment decision = ScrollTrack::resizeAdjustment(oldRows, newRows, offset);
    if (decision.jump) {
        if (decision.count == 1)
            scrollToBottom();
        return;
    }
    const int d = decision.count;
    if (d != 0 && m_stream)
        m_stream->sendLine(QuorlPaneStream::scrollMessage(d > 0, std::abs(d)));
    m_track.maxLines = clampInt((long long)m_track.maxLines + d, 0, std::numeric_limits<int>::max());
    m_track.line = std::clamp(m_track.line, 0, m_track.maxLines);
    publishOffset();
}

void QuorlPaneTerminal::onResizeSent(int oldRows, int newRows)
{
    if (m_programScrolled)
        return;
    anchorResize(oldRows, newRows, offsetFromBottom());
}

void QuorlPaneTerminal::onAttachStarted(int rows)
{
    if (!lastReported)
        return;
    const PaneScrollReport report = *lastReported;
    applyScrollReport(report.offsetFromBottom, report.maxOffsetFromBottom, report.viewportRows);
    if (!m_programScrolled)
        anchorResize(report.viewportRows, rows, report.offsetFromBottom);
}

void QuorlPaneTerminal::setAcceptsKeyboard(bool accepts)
{
    if (!m_view || m_view->acceptsKeyboard() == accepts)
        return;
    const bool hadFocus = m_view->isFirstResponder();
    m_view->setAcceptsKeyboard(accepts);
    if (!accepts && hadFocus)
        m_view->clearFocus();
}

} // namespace kestrow

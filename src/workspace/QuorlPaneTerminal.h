#pragma once

#include "quorl/QuorlPaneStream.h"
#include "quorl/session/ScrollLineAccumulator.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "vt/TerminalIntake.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QWheelEvent;

namespace kestrow {

class AppSettings;
class SSHTerminalDelegate;
class TerminalPaletteBinding;
class TerminalRendererBinding;
class TerminalSelectionController;

// The one-shot wait after which a pane whose view never reported a usable
// size starts its stream anyway. Injected so tests decide when it ends.
class PaneStartTimer {
public:
    virtual ~PaneStartTimer() = default;
    // Replaces any pending wait.
    virtual void start(std::chrono::milliseconds wait, std::function<void()> done) = 0;
    virtual void cancel() = 0;
};

// The main-loop timer the application uses (monotonic).
std::unique_ptr<PaneStartTimer> makeMainLoopStartTimer();

// What quorl last reported of a pane's scrollback.
struct PaneScrollReport {
    int offsetFromBottom = 0;
    int maxOffsetFromBottom = 0;
    int viewportRows = 0;
    bool operator==(const PaneScrollReport &) const = default;
};

// Turns wheel events over a pane's view into whole-line scroll requests,
// coalesced to one request per turn of the event loop.
class QuorlScrollRelay : public QObject {
    Q_OBJECT
public:
    explicit QuorlScrollRelay(RendererAwareTerminalView *terminal, QObject *parent = nullptr);

    std::function<void(bool up, int lines)> send;

    // A distance in points, positive towards older lines (up).
    void accumulate(double points);
    void endGesture() { m_accumulator.carry = 0; }
    void handle(const QWheelEvent *event);
    void flush();
    double lineHeight() const;
    const ScrollLineAccumulator &accumulator() const { return m_accumulator; }

private:
    QPointer<RendererAwareTerminalView> m_terminal;
    ScrollLineAccumulator m_accumulator;
    bool m_flushScheduled = false;
};

// The live terminal of one quorl pane: an engine view bound to the pane's
// stream. Output goes into the view; keys go out as "terminal.input"; the
// view's grid sizes the stream; the wheel becomes "terminal.scroll" lines and
// never scrolls the view itself; quorl's scroll report keeps the offset that
// drives "Scroll to bottom". Outlives the widgets that show it (the store
// keeps it), and holds the stream weakly: the session owns streams.
class QuorlPaneTerminal : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds StartFallback{1500};
    static constexpr int ProgramScrolledMax = 2'000'000;

    explicit QuorlPaneTerminal(QuorlPaneStream *stream, QObject *parent = nullptr);
    QuorlPaneTerminal(QuorlPaneStream *stream, AppSettings &settings, std::unique_ptr<PaneStartTimer> startTimer,
                      QObject *parent = nullptr);
    ~QuorlPaneTerminal() override;

    RendererAwareTerminalView *view() const { return m_view; }
    TerminalSelectionController *selection() const;
    SSHTerminalDelegate *delegate() const { return m_delegate; }
    QuorlScrollRelay *scrollRelay() const { return m_scrollRelay; }
    TerminalRendererBinding *renderer() const { return m_renderer.get(); }
    QuorlPaneStream *stream() const { return m_stream; }

    void rebind(QuorlPaneStream *stream);
    void scroll(bool up, int lines);
    void applyScrollReport(int offsetFromBottom, int maxOffsetFromBottom, int viewportRows);
    void scrollToBottom();
    void setAcceptsKeyboard(bool accepts);
    // Whether the pane's session is on display. A stream that has not started
    // waits while it is not: a size report is kept for later and the start
    // fallback only runs while the session shows. A running stream is left
    // running when its session is hidden.
    void setSessionVisible(bool visible);
    bool sessionVisible() const { return m_sessionVisible; }

    // The pane wrapper stores quorl's report here before applying it.
    std::optional<PaneScrollReport> lastReported;

    const ScrollTrack &track() const { return m_track; }
    bool programScrolled() const { return m_programScrolled; }
    const WheelNotchAccumulator &notches() const { return m_notches; }
    // maxLines − line, never below 0; 0 in program-scrolled mode.
    int offsetFromBottom() const;

private:
    void attach(QuorlPaneStream *stream);
    void applySize(int cols, int rows);
    void scheduleStartFallback();
    void publishOffset();
    void sendNotches(int rows);
    void anchorResize(int oldRows, int newRows, int offset);
    void onResizeSent(int oldRows, int newRows);
    void onAttachStarted(int rows);
    bool eventFilter(QObject *watched, QEvent *event) override;

    QPointer<RendererAwareTerminalView> m_view;
    SSHTerminalDelegate *m_delegate = nullptr;
    QuorlScrollRelay *m_scrollRelay = nullptr;
    QPointer<QuorlPaneStream> m_stream;
    // The stream is held while the terminal's intake is full.
    bool m_outputHeld = false;
    QCoro::Task<void> releaseOutputWhenRoom();
    void takeOutput(QByteArray bytes, std::shared_ptr<const TerminalIntake::Unwrap> unwrap);
    std::unique_ptr<TerminalRendererBinding> m_renderer;
    std::unique_ptr<TerminalPaletteBinding> m_palette;
    std::unique_ptr<PaneStartTimer> m_startTimer;
    ScrollTrack m_track;
    bool m_programScrolled = false;
    bool m_sessionVisible = true;
    std::optional<std::pair<int, int>> m_pendingSize;
    WheelNotchAccumulator m_notches;
};

} // namespace kestrow

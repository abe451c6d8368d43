// A pane under an output flood keeps the window responsive. The workspace
// screen shows two panes of a live session over the test host; `yes` runs in
// the first while keys are typed into the second. Measured while the flood
// runs, against the same window with no flood (the reference) over the same
// number of keys:
// - the longest event-loop stall: the longest a 1 ms timer on the main
//   thread came late (a key pressed then waits as long);
// - key to echo painted in the second pane (median and 99th percentile).
#include "EchoProbe.h"

#include <QApplication>

using namespace kestrow;
using namespace kestrow::bench;

namespace {

constexpr int kKeys = 100;

// The longest time the event loop did not come round: how late a 1 ms
// precise timer fired, at worst.
class StallMonitor {
public:
    StallMonitor()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_longest = std::max(m_longest, ms(now - m_last) - 1.0);
            m_last = now;
        });
    }
    void start()
    {
        m_longest = 0;
        m_last = Clock::now();
        m_timer.start();
    }
    double stop()
    {
        m_timer.stop();
        return std::max(m_longest, 0.0);
    }

private:
    QTimer m_timer;
    Clock::time_point m_last;
    double m_longest = 0;
};

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);

    auto started = LiveWorkspace::start(
        [](test::QuorlStandIn &s) { seedPanes(s, {{"p1", "t1", 0, 0, 60, 40}, {"p2", "t1", 61, 0, 60, 40}}, 121, 40); },
        QSize(1400, 800), {"p1", "p2"});
    if (!started) {
        std::fprintf(stderr, "%s\n", qPrintable(started.error()));
        return 0;
    }
    std::unique_ptr<LiveWorkspace> w = std::move(*started);
    QuorlPaneTerminal *flooded = w->terminal("p1");
    QuorlPaneTerminal *typed = w->terminal("p2");
    typed->view()->activateWindow();
    typed->view()->setFocus();
    std::printf("platform: %s, panes %d×%d\n", qPrintable(QGuiApplication::platformName()), typed->view()->cols(),
                typed->view()->rows());

    // What reaches the flooded pane's engine, and how often it paints.
    qint64 floodBytes = 0;
    int floodPaints = 0;
    auto inner = flooded->stream()->onData;
    flooded->stream()->onData = [&](const QByteArray &bytes) {
        floodBytes += bytes.size();
        inner(bytes);
    };
    QObject::connect(flooded->view(), &TerminalView::framePainted, [&] { ++floodPaints; });

    StallMonitor stalls;
    if (!measureOurs(*typed, 10, nullptr)) {
        std::fprintf(stderr, "the warm-up failed\n");
        return 0;
    }
    Samples quiet;
    stalls.start();
    const bool quietOk = measureOurs(*typed, kKeys, &quiet);
    const double quietStall = stalls.stop();
    if (!quietOk) {
        std::fprintf(stderr, "typing without the flood failed\n");
        return 0;
    }

    flooded->stream()->send("yes\r");
    if (!test::waitUntil([&] { return floodBytes > 4 * 1024 * 1024; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the flood did not start\n");
        return 0;
    }
    Samples flood;
    const qint64 bytesBefore = floodBytes;
    const int paintsBefore = floodPaints;
    const auto t0 = Clock::now();
    stalls.start();
    const bool floodOk = measureOurs(*typed, kKeys, &flood);
    const double floodStall = stalls.stop();
    const double seconds = ms(Clock::now() - t0) / 1000.0;
    const double rate = double(floodBytes - bytesBefore) / 1048576.0 / seconds;
    const double fps = double(floodPaints - paintsBefore) / seconds;

    // Ctrl+C ends the flood; how long until the prompt shows again.
    const auto stopAt = Clock::now();
    QKeyEvent ctrlC(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
    QCoreApplication::sendEvent(flooded->view(), &ctrlC);
    const bool stopped = test::waitUntil(
        [&] {
            const QString line = cursorLine(*flooded->view());
            return line == QStringLiteral("$");
        },
        std::chrono::seconds(120));
    const double stopMs = ms(Clock::now() - stopAt);

    if (!floodOk) {
        std::fprintf(stderr, "typing during the flood failed\n");
        return 0;
    }
    std::printf("flood: %.1f MiB/s into the flooded pane's engine, %.1f frames/s painted there; "
                "%zu keys typed into the other pane in %.1f s; the prompt back %.0f ms after Ctrl+C%s\n",
                rate, fps, flood.total.size(), seconds, stopMs, stopped ? "" : " (did not come back)");
    figure("workspace_flood_longest_event_loop_stall", floodStall, quietStall, "ms");
    figure("workspace_flood_other_pane_echo_median", quantile(flood.total, 0.5), quantile(quiet.total, 0.5), "ms");
    figure("workspace_flood_other_pane_echo_p99", quantile(flood.total, 0.99), quantile(quiet.total, 0.99), "ms");
    std::printf("goal: longest stall under 50 ms during the flood: %s\n", floodStall < 50 ? "met" : "NOT met");
    return 0;
}

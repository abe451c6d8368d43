// A pane under an output flood keeps the window responsive. The workspace
// screen shows two panes of a live session over the test host; `yes` runs in
// the first while keys are typed into the second. Measured while the flood
// runs, against the same window with no flood (the reference) over the same
// number of keys:
// - the longest event-loop stall: the longest an event posted to the main
//   thread every millisecond waited to be handled (a key pressed then waits
//   as long);
// - the main thread's longest own work between two turns of its loop (time
//   on a CPU), which is what the window alone stalls on a machine with a CPU
//   to spare;
// - key to echo painted in the second pane (median and 99th percentile).
// `--trace-slow-events MS` names every event handled longer than MS and
// every stall, split into work, wait for a CPU and sleep.
#include "EchoProbe.h"

#include <QApplication>
#include <QFile>
#include <QTime>
#include <atomic>
#include <thread>

using namespace kestrow;
using namespace kestrow::bench;

namespace {

constexpr int kKeys = 100;

// The main thread's scheduler statistics so far (ns): time on a CPU, and
// time waiting on a run queue for one.
struct SchedStat {
    qint64 onCpu = 0;
    qint64 waiting = 0;
};

SchedStat schedStat()
{
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() >= 2 ? SchedStat{fields[0].toLongLong(), fields[1].toLongLong()} : SchedStat{};
}

// The longest an event posted to the main thread waited to be handled, as
// input from the display server does (Qt's X connection thread posts it):
// a thread of its own posts a stamped event every millisecond. Each wait is
// split by the scheduler's statistics (between the handlings around it) into
// the main thread's own work on a CPU, its wait for a CPU (the machine's
// load) and the rest (asleep). The longest own work is what the window alone
// would stall on a machine with a CPU to spare.
class StallMonitor : public QObject {
public:
    struct Gap {
        double wall = 0, onCpu = 0, waiting = 0;
    };
    struct Result {
        Gap longest;    // by wait
        Gap longestOwn; // by time on a CPU
    };

    ~StallMonitor() override { stop(); }

    void start()
    {
        stop();
        m_result = {};
        m_lastStat = schedStat();
        m_running = true;
        m_pinger = std::thread([this] {
            while (m_running) {
                QCoreApplication::postEvent(this, new Ping(Clock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    Result stop()
    {
        m_running = false;
        if (m_pinger.joinable())
            m_pinger.join();
        QCoreApplication::removePostedEvents(this);
        return m_result;
    }

    bool trace = false;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != Ping::kType)
            return QObject::event(e);
        const SchedStat stat = schedStat();
        const Gap gap{ms(Clock::now() - static_cast<Ping *>(e)->posted),
                      double(stat.onCpu - m_lastStat.onCpu) / 1e6, double(stat.waiting - m_lastStat.waiting) / 1e6};
        m_lastStat = stat;
        if (gap.wall > m_result.longest.wall)
            m_result.longest = gap;
        if (gap.onCpu > m_result.longestOwn.onCpu)
            m_result.longestOwn = gap;
        // One line per stall, not one per ping that waited in it.
        if (trace && gap.wall > 30 && static_cast<Ping *>(e)->posted > m_tracedUntil) {
            m_tracedUntil = Clock::now();
            std::fprintf(stderr, "stall: %.1f ms: %.1f ms on a CPU, %.1f ms waiting for one; ended at %s\n", gap.wall,
                         gap.onCpu, gap.waiting, qPrintable(QTime::currentTime().toString("hh:mm:ss.zzz")));
        }
        return true;
    }

private:
    struct Ping : QEvent {
        static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 16);
        explicit Ping(Clock::time_point at) : QEvent(kType), posted(at) {}
        Clock::time_point posted;
    };

    std::thread m_pinger;
    std::atomic<bool> m_running = false;
    SchedStat m_lastStat;
    Result m_result;
    Clock::time_point m_tracedUntil;
};

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').first() : QByteArray("?");
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    TracingApplication app(argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArrayView(argv[i]) == "--trace-slow-events")
            app.slowMs = QByteArray(argv[i + 1]).toDouble();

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
    stalls.trace = app.slowMs > 0;
    if (!measureOurs(*typed, 10, nullptr)) {
        std::fprintf(stderr, "the warm-up failed\n");
        return 0;
    }
    Samples quiet;
    stalls.start();
    const bool quietOk = measureOurs(*typed, kKeys, &quiet);
    const StallMonitor::Result quietStall = stalls.stop();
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
    const StallMonitor::Result floodStall = stalls.stop();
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
    figure("workspace_flood_longest_event_loop_stall", floodStall.longest.wall, quietStall.longest.wall, "ms");
    figure("workspace_flood_longest_main_thread_work_between_loop_turns", floodStall.longestOwn.onCpu,
           quietStall.longestOwn.onCpu, "ms");
    std::printf("stall: the longest during the flood was %.1f ms on a CPU, %.1f ms waiting for one, the rest "
                "blocked (load average %s)\n",
                floodStall.longest.onCpu, floodStall.longest.waiting, loadAverage().constData());
    figure("workspace_flood_other_pane_echo_median", quantile(flood.total, 0.5), quantile(quiet.total, 0.5), "ms");
    figure("workspace_flood_other_pane_echo_p99", quantile(flood.total, 0.99), quantile(quiet.total, 0.99), "ms");
    std::printf("goal: longest stall under 50 ms during the flood: %s; its own work between two turns: %s\n",
                floodStall.longest.wall < 50 ? "met" : "NOT met", floodStall.longestOwn.onCpu < 50 ? "met" : "NOT met");
    return 0;
}

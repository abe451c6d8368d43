// An output flood in one terminal leaves the window responsive. One window
// shows two terminals side by side; `yes` runs in the first while keys are
// typed into the second, in three scenes:
// - a quorl workspace: two panes of a live session over the test host;
// - plain SSH shells: two sessions' PTY shells on the test host;
// - local shells: two sessions' login shells on this computer.
// Keys go through the X server (XTest); each echo's clock stops once its
// pixels are on the screen. Measured during the flood, beside the same window
// without it (the reference), with the goals:
// - the longest event-loop stall (the longest an event posted to the main
//   thread every millisecond waited, as a key from the X server waits) at
//   most 50 ms;
// - the other terminal's key-to-echo p99 at most twice its figure without
//   the flood;
// - a resize of the window re-laid out (both terminals at their new size,
//   on the screen) within 100 ms;
// - Ctrl+C in the flooded terminal to its prompt on the screen within 250 ms.
// `--half-core` runs the app on half a CPU (a CPU quota of 50 ms per 100 ms
// in a cgroup of its own; where none can be made, pinned to one CPU beside a
// busy process); `--cpus F` under a quota of F CPUs instead. `--scene workspace|ssh|local` runs one scene; `--keys N`
// types N keys per measurement; `--trace-slow-events MS` names every event
// handled longer than MS and every stall, split into work, wait for a CPU
// and sleep.
#include "EchoProbe.h"

#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/views/SSHTerminalView.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QFile>
#include <QHBoxLayout>
#include <QTime>
#include <atomic>
#include <map>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

using namespace kestrow;
using namespace kestrow::bench;

namespace {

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
// load) and the rest (asleep).
class StallMonitor : public QObject {
public:
    struct Gap {
        double wall = 0, onCpu = 0, waiting = 0;
    };

    ~StallMonitor() override { stop(); }

    void start()
    {
        stop();
        m_longest = {};
        m_lastStat = schedStat();
        m_running = true;
        m_pinger = std::thread([this] {
            while (m_running) {
                QCoreApplication::postEvent(this, new Ping(Clock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    Gap stop()
    {
        m_running = false;
        if (m_pinger.joinable())
            m_pinger.join();
        QCoreApplication::removePostedEvents(this);
        return m_longest;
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
        if (gap.wall > m_longest.wall)
            m_longest = gap;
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
    Gap m_longest;
    Clock::time_point m_tracedUntil;
};

// Each thread's name, CPU time and time waiting for a CPU so far (ns), by
// thread id.
struct ThreadTime {
    QString name;
    qint64 onCpu = 0, waiting = 0;
};
std::map<int, ThreadTime> threadCpu()
{
    std::map<int, ThreadTime> out;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        QFile sched(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (comm.open(QIODevice::ReadOnly) && sched.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = sched.readAll().split(' ');
            if (fields.size() >= 2)
                out[task.toInt()] = {QString::fromUtf8(comm.readAll().trimmed()), fields[0].toLongLong(),
                                     fields[1].toLongLong()};
        }
    }
    return out;
}

// Which threads took the CPU between two samples (those with 5 ms or more),
// and how long they waited for one.
QString cpuSince(const std::map<int, ThreadTime> &before)
{
    QStringList out;
    for (const auto &[tid, now] : threadCpu()) {
        const auto it = before.find(tid);
        const ThreadTime was = it == before.end() ? ThreadTime{} : it->second;
        const double onCpu = double(now.onCpu - was.onCpu) / 1e6;
        if (onCpu >= 5)
            out << QStringLiteral("%1 (%2) %3 ms, waited %4 ms for a CPU")
                       .arg(now.name)
                       .arg(tid)
                       .arg(onCpu, 0, 'f', 0)
                       .arg(double(now.waiting - was.waiting) / 1e6, 0, 'f', 0);
    }
    return out.join(QStringLiteral(", "));
}

// Half a CPU (or `cpus` of one) for this process (all its threads, not the
// test host's): a CPU quota in a cgroup of its own, or, where no cgroup can be
// made, every thread pinned to one CPU beside a busy process of the same
// priority.
class HalfCore {
public:
    explicit HalfCore(double cpus = 0.5) : m_cpus(cpus), m_quotaUs(QByteArray::number(qint64(cpus * 100000))) {}
    double cpus() const { return m_cpus; }
    ~HalfCore() { release(); }

    QString apply()
    {
        const QByteArray pid = QByteArray::number(::getpid());
        if (QFile::exists(QStringLiteral("/sys/fs/cgroup/cgroup.controllers"))) {
            m_root = QStringLiteral("/sys/fs/cgroup");
            if (makeGroup("cpu.max", m_quotaUs + " 100000\n", pid))
                return QStringLiteral("cgroup v2 cpu.max %1/100000").arg(QString::fromLatin1(m_quotaUs));
        }
        if (QFile::exists(QStringLiteral("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"))) {
            m_root = QStringLiteral("/sys/fs/cgroup/cpu");
            if (makeGroup("cpu.cfs_period_us", "100000\n", pid) && write(m_group + "/cpu.cfs_quota_us", m_quotaUs + "\n")
                && write(m_group + "/cgroup.procs", pid + "\n"))
                return QStringLiteral("cgroup v1 cpu.cfs_quota_us %1 per 100000 us").arg(QString::fromLatin1(m_quotaUs));
            release();
        }
        // One CPU shared with a busy process.
        const int cpu = sched_getcpu();
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            sched_setaffinity(tid.toInt(), sizeof set, &set);
        m_hog = ::fork();
        if (m_hog == 0) {
            for (;;) {
            }
        }
        m_pinned = true;
        return QStringLiteral("all threads pinned to CPU %1 beside a busy process (no cgroup could be made)").arg(cpu);
    }

    void release()
    {
        if (!m_group.isEmpty()) {
            write(m_root + "/cgroup.procs", QByteArray::number(::getpid()) + "\n");
            QDir().rmdir(m_group);
            m_group.clear();
        }
        if (m_hog > 0) {
            ::kill(m_hog, SIGKILL);
            ::waitpid(m_hog, nullptr, 0);
            m_hog = -1;
        }
        if (m_pinned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < CPU_SETSIZE; ++i)
                CPU_SET(i, &set);
            for (const QString &tid :
                 QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                sched_setaffinity(tid.toInt(), sizeof set, &set);
            m_pinned = false;
        }
    }

private:
    static bool write(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.flush();
    }
    bool makeGroup(const char *file, const QByteArray &value, const QByteArray &pid)
    {
        m_group = m_root + QStringLiteral("/kestrow-bench-%1").arg(::getpid());
        if (::mkdir(m_group.toLocal8Bit().constData(), 0755) != 0) {
            m_group.clear();
            return false;
        }
        if (!write(m_group + '/' + QLatin1String(file), value)) {
            QDir().rmdir(m_group);
            m_group.clear();
            return false;
        }
        if (m_root.endsWith(QLatin1String("/cpu")))
            return true; // the quota follows, then the move
        if (!write(m_group + "/cgroup.procs", pid + "\n")) {
            QDir().rmdir(m_group);
            m_group.clear();
            return false;
        }
        return true;
    }

    double m_cpus;
    QByteArray m_quotaUs; // per period of 100 ms
    QString m_root, m_group;
    pid_t m_hog = -1;
    bool m_pinned = false;
};

// One window with a terminal to flood and one to type into.
struct Scene {
    QString name;  // figure names start with it
    QString title; // what it is, for people
    QWidget *window = nullptr;
    TerminalView *flooded = nullptr;
    TerminalView *typed = nullptr;
    std::function<void()> teardown;
    // When the far end read the last input of the flooded terminal (seconds
    // since the epoch), where it can tell.
    std::function<std::optional<double>()> lastInputReadAt;
};

// The measurements of one phase (quiet or flooded).
struct Phase {
    Samples echo;
    StallMonitor::Gap stall;
    double resizeMs = 0;
    double ctrlCMs = 0;
    // Of it, until the far end read the Ctrl+C (negative: not known).
    double ctrlCReadMs = -1;
    bool ok = true;
};

// The window is made narrower or wider by 200 pixels; the time until both
// terminals have their new column counts on the screen.
double measureResize(BenchApplication &app, Scene &s)
{
    const int floodedCols = s.flooded->cols(), typedCols = s.typed->cols();
    const QSize size = s.window->size();
    const int width = size.width() >= 1400 ? size.width() - 200 : size.width() + 200;
    const auto t0 = Clock::now();
    s.window->resize(width, size.height());
    const auto at = waitForPainted(
        app, [&] { return s.flooded->cols() != floodedCols && s.typed->cols() != typedCols; },
        std::chrono::seconds(20));
    // Both terminals settle before anything else is measured.
    runFor(std::chrono::milliseconds(300));
    return at ? ms(*at - t0) : ms(std::chrono::seconds(20));
}

// Ctrl+C into the flooded terminal; the time until its prompt shows again,
// on a new line, on the screen, and (in `readMs`, where the scene can tell)
// until the far end read it.
double measureCtrlC(BenchApplication &app, XKeys &keys, Scene &s, const QString &prompt, double *readMs = nullptr)
{
    focusView(s.flooded);
    const auto before = std::pair(s.flooded->core()->screenTopIndex(), s.flooded->core()->cursor().row);
    const double wallAtPress = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const auto t0 = Clock::now();
    keys.type('c', true);
    const auto at = waitForPainted(
        app,
        [&] {
            const auto now = std::pair(s.flooded->core()->screenTopIndex(), s.flooded->core()->cursor().row);
            return now != before && cursorLine(*s.flooded) == prompt;
        },
        std::chrono::seconds(20));
    focusView(s.typed);
    if (readMs && s.lastInputReadAt)
        if (const auto readAt = s.lastInputReadAt())
            *readMs = (*readAt - wallAtPress) * 1000.0;
    return at ? ms(*at - t0) : ms(std::chrono::seconds(20));
}

const char *goal(bool met)
{
    return met ? "met" : "NOT met";
}

// Measures one scene without and with the flood and prints its figures.
void run(BenchApplication &app, Scene &s, int keyCount, bool halfCore, HalfCore *limit, bool trace)
{
    XKeys keys;
    app.watchPaints(s.flooded->viewport());
    app.watchPaints(s.typed->viewport());
    if (!focusView(s.typed)) {
        std::fprintf(stderr, "%s: the terminal did not get the keyboard focus\n", qPrintable(s.name));
        return;
    }
    QString how;
    if (halfCore)
        how = limit->apply();
    std::printf("== %s%s: terminals %d×%d; load average %s\n", qPrintable(s.title),
                halfCore ? qPrintable(QStringLiteral(", on a share of a CPU (%1)").arg(how)) : "", s.typed->cols(),
                s.typed->rows(), loadAverageNow().constData());
    std::fflush(stdout);
    const QString floodedPrompt = cursorLine(*s.flooded);

    StallMonitor stalls;
    stalls.trace = trace;
    measureEcho(app, keys, s.typed, 10, nullptr); // warm-up
    Phase quiet, flood;
    stalls.start();
    quiet.ok = measureEcho(app, keys, s.typed, keyCount, &quiet.echo);
    quiet.resizeMs = measureResize(app, s);
    quiet.stall = stalls.stop();
    quiet.ctrlCMs = measureCtrlC(app, keys, s, floodedPrompt);

    int frames = 0;
    auto counter = QObject::connect(s.flooded, &TerminalView::framePainted, [&] { ++frames; });
    focusView(s.flooded);
    keys.typeText("yes\r");
    const bool started = test::waitUntil(
        [&] {
            const int last = s.flooded->rows() - 2;
            return s.flooded->core()->rowText(last).trimmed() == QLatin1String("y")
                && s.flooded->core()->rowText(last - 1).trimmed() == QLatin1String("y");
        },
        std::chrono::seconds(60));
    if (!started) {
        std::fprintf(stderr, "%s: the flood did not start\n", qPrintable(s.name));
        QObject::disconnect(counter);
        return;
    }
    focusView(s.typed);
    const int framesBefore = frames;
    const int64_t linesBefore = s.flooded->core()->screenTopIndex();
    const auto t0 = Clock::now();
    stalls.start();
    flood.ok = measureEcho(app, keys, s.typed, keyCount, &flood.echo);
    flood.resizeMs = measureResize(app, s);
    flood.stall = stalls.stop();
    const double seconds = ms(Clock::now() - t0) / 1000.0;
    const double linesPerSecond = double(s.flooded->core()->screenTopIndex() - linesBefore) / seconds;
    const double fps = double(frames - framesBefore) / seconds;
    const int64_t linesBeforeCtrlC = s.flooded->core()->screenTopIndex();
    const auto cpuBeforeCtrlC = threadCpu();
    stalls.start();
    flood.ctrlCMs = measureCtrlC(app, keys, s, floodedPrompt, &flood.ctrlCReadMs);
    const auto ctrlCStall = stalls.stop();
    const QString ctrlCCpu = cpuSince(cpuBeforeCtrlC);
    const int64_t linesAfterCtrlC = s.flooded->core()->screenTopIndex() - linesBeforeCtrlC;
    QObject::disconnect(counter);
    if (halfCore)
        limit->release();

    const QString prefix = s.name
        + (!halfCore                ? QString()
               : limit->cpus() == 0.5 ? QStringLiteral("_half_core")
                                      : QStringLiteral("_%1_cpus").arg(limit->cpus()));
    auto fig = [&](const char *what, double ours, double ref) {
        figure(qPrintable(prefix + QLatin1String(what)), ours, ref, "ms");
    };
    std::printf("flood: %.0f lines/s of `yes` scrolled through the flooded terminal, %.1f frames/s painted there; "
                "%zu keys typed into the other (%d lost) in %.1f s\n",
                linesPerSecond, fps, flood.echo.total.size(), flood.echo.lost, seconds);
    fig("_flood_longest_event_loop_stall", flood.stall.wall, quiet.stall.wall);
    std::printf("stall: the longest during the flood was %.1f ms on a CPU, %.1f ms waiting for one, the rest "
                "blocked\n",
                flood.stall.onCpu, flood.stall.waiting);
    fig("_flood_other_terminal_echo_median", quantile(flood.echo.total, 0.5), quantile(quiet.echo.total, 0.5));
    fig("_flood_other_terminal_echo_p99", quantile(flood.echo.total, 0.99), quantile(quiet.echo.total, 0.99));
    fig("_flood_resize_relayout", flood.resizeMs, quiet.resizeMs);
    fig("_flood_ctrl_c_to_prompt", flood.ctrlCMs, quiet.ctrlCMs);
    std::printf("note: after Ctrl+C, %lld lines came before the prompt; the longest stall meanwhile was %.1f ms\n",
                static_cast<long long>(linesAfterCtrlC), ctrlCStall.wall);
    std::printf("note: CPU from Ctrl+C to the prompt: %s\n", qPrintable(ctrlCCpu));
    if (flood.ctrlCReadMs >= 0)
        std::printf("note: the far end read the Ctrl+C %.1f ms after the key; the prompt showed %.1f ms after that\n",
                    flood.ctrlCReadMs, flood.ctrlCMs - flood.ctrlCReadMs);
    const double p99Ratio = quantile(flood.echo.total, 0.99) / std::max(quantile(quiet.echo.total, 0.99), 1e-9);
    std::printf("goal: longest event-loop stall at most 50 ms: %.1f ms %s\n", flood.stall.wall,
                goal(flood.stall.wall <= 50));
    std::printf("goal: other terminal's echo p99 at most 2x without the flood: %.2fx %s\n", p99Ratio,
                goal(p99Ratio <= 2 && flood.ok));
    std::printf("goal: a resize re-laid out within 100 ms: %.1f ms %s\n", flood.resizeMs, goal(flood.resizeMs <= 100));
    std::printf("goal: Ctrl+C to the prompt on the screen within 250 ms: %.1f ms %s\n", flood.ctrlCMs,
                goal(flood.ctrlCMs <= 250));
    std::printf("load average after: %s\n", loadAverageNow().constData());
    std::fflush(stdout);
}

// Two plain-terminal sessions side by side in one window, over SSH to the
// test host or on this computer, as the application shows a session's tab.
struct ShellScene {
    std::unique_ptr<test::TestHost> host;
    QTemporaryDir dir;
    AppSettings settings{UserDefaults::inMemory()};
    std::unique_ptr<SSHSession> sessions[2];
    std::unique_ptr<QWidget> window;
    SSHTerminalView *views[2] = {};

    static std::expected<std::unique_ptr<ShellScene>, QString> start(bool overSsh)
    {
        auto s = std::make_unique<ShellScene>();
        SSHConnectionInfo info;
        if (overSsh) {
            auto started = test::TestHost::start();
            if (!started)
                return std::unexpected(QStringLiteral("no test host: ") + started.error().message);
            s->host = std::move(*started);
            info.host = s->host->host();
            info.port = s->host->port();
            info.username = s->host->user();
            info.authMethod = SSHConnectionInfo::AuthMethod::password(s->host->password());
        } else {
            info.host = QStringLiteral("This Computer");
            info.transport = SSHConnectionInfo::Transport::local();
        }
        SSHSession::Services services;
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(s->dir.filePath("keys.json"));
        services.log = [](const QString &) {};
        services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
            co_return QuorlDetection{};
        };
        services.defaults = UserDefaults::inMemory();
        s->window = std::make_unique<QWidget>();
        auto *layout = new QHBoxLayout(s->window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        for (int i = 0; i < 2; ++i) {
            s->sessions[i] = std::make_unique<SSHSession>(services);
            s->views[i] = new SSHTerminalView(s->sessions[i].get(), s->settings);
            layout->addWidget(s->views[i]);
        }
        s->window->resize(1400, 800);
        s->window->move(0, 0);
        s->window->show();
        // A plain-terminal tab: its PTY shell opens once connected.
        for (auto &session : s->sessions) {
            session->setMode(SSHSession::Mode::plainTerminal());
            (void)session->connect(info);
        }
        // Both shells are up once their prompts have shown and gone quiet.
        const bool shown = test::waitUntil(
            [&] {
                for (SSHTerminalView *v : s->views)
                    if (!v->terminalView() || cursorLine(*v->terminalView()).isEmpty())
                        return false;
                return true;
            },
            std::chrono::seconds(60));
        if (!shown)
            return std::unexpected(QStringLiteral("the shells did not show their prompts: ")
                                   + s->sessions[0]->error().value_or(QStringLiteral("no error")));
        runFor(std::chrono::milliseconds(1000));
        return s;
    }
};

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    BenchApplication app(argc, argv);
    bool halfCore = false;
    double cpus = 0.5;
    int keyCount = 60;
    QString only;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView a(argv[i]);
        if (a == "--half-core")
            halfCore = true;
        else if (a == "--cpus" && i + 1 < argc) {
            halfCore = true;
            cpus = std::clamp(QByteArray(argv[++i]).toDouble(), 0.05, 64.0);
        }
        else if (a == "--trace-slow-events" && i + 1 < argc)
            app.slowMs = QByteArray(argv[++i]).toDouble();
        else if (a == "--keys" && i + 1 < argc)
            keyCount = std::max(10, QByteArray(argv[++i]).toInt());
        else if (a == "--scene" && i + 1 < argc)
            only = QString::fromLocal8Bit(argv[++i]);
    }
    if (!XKeys().isUsable()) {
        std::fprintf(stderr, "no X keyboard to type with (run on an X display: tests/support/run-under-xvfb.sh)\n");
        return 0;
    }
    HalfCore limit(cpus);
    const bool trace = app.slowMs > 0;

    if (only.isEmpty() || only == QLatin1String("workspace")) {
        auto started = LiveWorkspace::start(
            [](test::QuorlStandIn &s) {
                seedPanes(s, {{"p1", "t1", 0, 0, 60, 40}, {"p2", "t1", 61, 0, 60, 40}}, 121, 40);
            },
            QSize(1400, 800), {"p1", "p2"});
        if (!started) {
            std::fprintf(stderr, "workspace: %s\n", qPrintable(started.error()));
        } else {
            std::unique_ptr<LiveWorkspace> w = std::move(*started);
            Scene s{QStringLiteral("workspace"), QStringLiteral("quorl workspace, two panes over SSH"), w->view.get(),
                    w->terminal("p1")->view(), w->terminal("p2")->view(), {}, {}};
            s.lastInputReadAt = [remote = w->remote.get()]() -> std::optional<double> {
                const QList<QJsonObject> log = remote->streamLog();
                for (auto it = log.crbegin(); it != log.crend(); ++it)
                    if (it->value("pane").toString() == QLatin1String("p1")
                        && it->value("message").toObject().value("type").toString() == QLatin1String("terminal.input"))
                        return it->value("time").toDouble();
                return std::nullopt;
            };
            run(app, s, keyCount, halfCore, &limit, trace);
        }
    }
    for (const bool overSsh : {true, false}) {
        const QString name = overSsh ? QStringLiteral("ssh") : QStringLiteral("local");
        if (!only.isEmpty() && only != name)
            continue;
        auto started = ShellScene::start(overSsh);
        if (!started) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(started.error()));
            continue;
        }
        std::unique_ptr<ShellScene> shells = std::move(*started);
        Scene s{overSsh ? QStringLiteral("ssh_shell") : QStringLiteral("local_shell"),
                overSsh ? QStringLiteral("plain SSH shells") : QStringLiteral("local shells"), shells->window.get(),
                shells->views[0]->terminalView(), shells->views[1]->terminalView(), {}, {}};
        run(app, s, keyCount, halfCore, &limit, trace);
        for (auto &session : shells->sessions)
            test::runTask(session->disconnect());
    }
    return 0;
}

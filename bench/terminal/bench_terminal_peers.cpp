// Our terminal beside the terminals users compare it with (alacritty, kitty,
// xterm), all driven from outside on the same X display in the same run:
// - `cat` of coloured text (100 MB by default) at 160×33, end to end: from
//   `cat`'s start in the terminal until ours has taken every byte, drawn the
//   last line and ended (the others: until `cat` has written its last byte);
//   beside alacritty and kitty, and beside the PTY alone (`script -c cat`,
//   its copy thrown away); on a quiet machine and with busy loops in other
//   processes (six by default);
// - a typed key to its echo on the screen (the PTY echoes it; `cat` waits for
//   the line): XTest presses the key, and the pixels of the top of the
//   window are read back from the X server until they change; beside xterm,
//   which draws with plain X calls, the floor for an X terminal.
// Rounds alternate between the terminals, so load from elsewhere weighs on
// all; each figure is the best round (the median of the keys). Needs DISPLAY
// (bench/terminal/run_terminal_peers.sh starts Xvfb and a window manager and
// installs the peers).
// Usage: bench_terminal_peers [--size-mb N] [--rounds N] [--busy N] [--keys N]
#include "support/BusyLoops.h"
#include "support/XKeyboard.h"
#include "terminal/ScrollOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

using namespace kestrow;

namespace {

constexpr int kCols = 160;
constexpr int kRows = 33;

void figure(const QString &name, double ours, double ref, const char *unit)
{
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.3f\n", qPrintable(name), ours, unit, ref, unit,
                ref > 0 ? ours / ref : 0);
    std::fflush(stdout);
}

void goal(const QString &what, bool met)
{
    std::printf("goal: %s: %s\n", qPrintable(what), met ? "met" : "NOT met");
    std::fflush(stdout);
}

struct Terminal {
    QString name;
    // The command line that runs `argv` in the terminal at 160×33.
    std::function<QStringList(const QStringList &argv)> launch;
};

// Starts a terminal's command line, its output thrown away.
void startQuietly(QProcess &p, const QStringList &argv)
{
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start();
}

qint64 realtimeNs()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<qint64> readStamp(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const qint64 ns = f.readAll().trimmed().toLongLong(&ok);
    return ok ? std::optional(ns) : std::nullopt;
}

// MB/s of `cat file` in the terminal, timed on the wall clock (the
// terminal's start, which takes seconds for an OpenGL terminal on a busy
// machine, left out): from the moment `cat` starts until the terminal has
// ended, for ours, which ends only once the last line is drawn; until `cat`
// has written its last byte, for the others, which need not draw it before
// they end (in their favour). `stamps` is a folder for the shell's clocks.
std::optional<double> catRate(const Terminal &t, const QString &file, qint64 bytes, const QString &stamps, bool ours)
{
    const QString start = stamps + QStringLiteral("/start");
    const QString end = stamps + QStringLiteral("/end");
    QFile::remove(start);
    QFile::remove(end);
    const QString script = QStringLiteral("date +%s%N > %1; cat %2; date +%s%N > %3").arg(start, file, end);
    QProcess p;
    startQuietly(p, t.launch({"/bin/sh", "-c", script}));
    if (!p.waitForStarted(-1) || !p.waitForFinished(900000))
        return std::nullopt;
    const qint64 exited = realtimeNs();
    const auto began = readStamp(start);
    const auto wrote = readStamp(end);
    if (!began || !wrote)
        return std::nullopt;
    const qint64 took = (ours ? exited : *wrote) - *began;
    return took > 0 ? std::optional(double(bytes) / 1e6 / (double(took) / 1e9)) : std::nullopt;
}

// --- key to pixels -------------------------------------------------------------

class XProbe {
public:
    XProbe() : m_conn(xcb_connect(nullptr, nullptr)), m_keys(xcb_connection_has_error(m_conn) ? nullptr : m_conn)
    {
        if (!xcb_connection_has_error(m_conn))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    }
    ~XProbe() { xcb_disconnect(m_conn); }
    bool ok() const { return !xcb_connection_has_error(m_conn) && m_keys.isUsable(); }

    // The first viewable window whose WM_NAME is `title`.
    std::optional<xcb_window_t> findWindow(const QByteArray &title, xcb_window_t from = XCB_NONE)
    {
        if (from == XCB_NONE)
            from = m_root;
        auto *tree = xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, from), nullptr);
        if (!tree)
            return std::nullopt;
        std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                           xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
        free(tree);
        for (xcb_window_t w : children) {
            auto *name = xcb_get_property_reply(
                m_conn, xcb_get_property(m_conn, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
            bool match = false;
            if (name) {
                match = QByteArray(static_cast<const char *>(xcb_get_property_value(name)),
                                   xcb_get_property_value_length(name))
                    == title;
                free(name);
            }
            auto *attrs = xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, w), nullptr);
            const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attrs);
            if (match && viewable)
                return w;
            if (auto inner = findWindow(title, w))
                return inner;
        }
        return std::nullopt;
    }

    // The top `height` pixels of the window, read from the screen.
    QByteArray strip(xcb_window_t w, int height)
    {
        auto *geo = xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, w), nullptr);
        auto *at = xcb_translate_coordinates_reply(m_conn, xcb_translate_coordinates(m_conn, w, m_root, 0, 0), nullptr);
        QByteArray pixels;
        if (geo && at) {
            auto *image = xcb_get_image_reply(
                m_conn,
                xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, at->dst_x, at->dst_y, geo->width,
                              uint16_t(std::min<int>(height, geo->height)), ~0u),
                nullptr);
            if (image) {
                pixels = QByteArray(reinterpret_cast<const char *>(xcb_get_image_data(image)),
                                    xcb_get_image_data_length(image));
                free(image);
            }
        }
        free(geo);
        free(at);
        return pixels;
    }

    void focus(xcb_window_t w)
    {
        xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        xcb_flush(m_conn);
    }

    void typeA() { m_keys.type('a'); }

private:
    xcb_connection_t *m_conn;
    bench::XKeyboard m_keys;
    xcb_window_t m_root = XCB_NONE;
};

// Milliseconds from each key to the change of the window's top row, or none
// when the terminal did not come up or did not echo.
std::optional<std::vector<double>> keyToPixels(XProbe &x, const Terminal &t, int keys)
{
    const QByteArray title = "kestrow-bench-keys-" + t.name.toUtf8();
    QStringList argv = t.launch({"/bin/cat"});
    // Every terminal's launch names its title as @TITLE@.
    for (QString &a : argv)
        a.replace(QStringLiteral("@TITLE@"), QString::fromUtf8(title));
    QProcess p;
    startQuietly(p, argv);
    std::optional<xcb_window_t> w;
    QElapsedTimer up;
    up.start();
    while (!w && up.elapsed() < 30000) {
        QThread::msleep(50);
        w = x.findWindow(title);
    }
    std::optional<std::vector<double>> out;
    if (w) {
        // Let it settle (first paints, the window manager's placement).
        QThread::msleep(1000);
        x.focus(*w);
        QThread::msleep(200);
        std::vector<double> samples;
        for (int i = 0; i < keys; ++i) {
            const QByteArray before = x.strip(*w, 40);
            QElapsedTimer clock;
            clock.start();
            x.typeA();
            bool changed = false;
            while (!changed && clock.elapsed() < 2000)
                changed = x.strip(*w, 40) != before;
            if (!changed)
                break;
            samples.push_back(clock.nsecsElapsed() / 1e6);
            QThread::msleep(50);
        }
        if (int(samples.size()) == keys)
            out = samples;
    }
    p.kill();
    p.waitForFinished();
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int sizeMb = 100;
    int rounds = 3;
    int busy = 6;
    int keys = 60;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--size-mb")
            sizeMb = args[++i].toInt();
        else if (args[i] == u"--rounds")
            rounds = args[++i].toInt();
        else if (args[i] == u"--busy")
            busy = args[++i].toInt();
        else if (args[i] == u"--keys")
            keys = args[++i].toInt();
    }
    const QString ours = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_terminal_window");
    const QString cols = QString::number(kCols);
    const QString rows = QString::number(kRows);
    const Terminal oursT{QStringLiteral("ours"), [&](const QStringList &cmd) {
                             return QStringList{ours, "--cols", cols, "--rows", rows, "--title", "@TITLE@", "--"} + cmd;
                         }};
    const Terminal alacritty{QStringLiteral("alacritty"), [&](const QStringList &cmd) {
                                 return QStringList{"alacritty", "--config-file", "/dev/null", "-o",
                                                    "window.dimensions.columns=" + cols, "-o",
                                                    "window.dimensions.lines=" + rows, "-t", "@TITLE@", "-e"}
                                     + cmd;
                             }};
    const Terminal kitty{QStringLiteral("kitty"), [&](const QStringList &cmd) {
                             return QStringList{"kitty", "--config", "NONE", "-o", "initial_window_width=" + cols + "c",
                                                "-o", "initial_window_height=" + rows + "c", "-o",
                                                "remember_window_size=no", "-T", "@TITLE@"}
                                 + cmd;
                         }};
    const Terminal xterm{QStringLiteral("xterm"), [&](const QStringList &cmd) {
                             return QStringList{"xterm", "-geometry", cols + "x" + rows, "-T", "@TITLE@", "-e"} + cmd;
                         }};
    const Terminal pty{QStringLiteral("pty"), [](const QStringList &cmd) {
                           QStringList quoted;
                           for (QString word : cmd)
                               quoted << "'" + word.replace("'", "'\\''") + "'";
                           return QStringList{"script", "-qfec", quoted.join(' '), "/dev/null"};
                       }};
    int status = 0;

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("coloured.txt"));
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bench::makeColouredText(qint64(sizeMb) << 20)) < 0) {
            std::printf("figure: terminal_cat FAILED: could not write the text\n");
            return 1;
        }
    }
    const qint64 bytes = QFile(file).size();

    for (const int loops : {0, busy}) {
        const bench::BusyLoops load(loops);
        const QString suffix = loops ? QStringLiteral("_%1_busy").arg(loops) : QString();
        struct Best {
            const Terminal *t;
            double rate = 0;
            bool failed = false;
        };
        std::vector<Best> best{{&oursT}, {&alacritty}, {&kitty}, {&pty}};
        for (int r = 0; r < rounds; ++r)
            for (Best &b : best) {
                const auto rate = catRate(*b.t, file, bytes, dir.path(), b.t == &oursT);
                if (!rate)
                    b.failed = true;
                else
                    b.rate = std::max(b.rate, *rate);
            }
        if (best[0].failed) {
            std::printf("figure: terminal_cat%s FAILED: our terminal did not finish\n", qPrintable(suffix));
            status = 1;
            continue;
        }
        for (size_t i = 1; i < best.size(); ++i) {
            const QString name = QStringLiteral("terminal_cat_%1mb_vs_%2%3").arg(sizeMb).arg(best[i].t->name, suffix);
            if (best[i].failed) {
                std::printf("figure: %s FAILED: %s did not finish\n", qPrintable(name), qPrintable(best[i].t->name));
                continue;
            }
            figure(name, best[0].rate, best[i].rate, "MB/s");
            const double want = best[i].t == &pty ? 0.5 : 1.0;
            goal(QStringLiteral("%1 at least %2 times").arg(name).arg(want), best[0].rate >= want * best[i].rate);
        }
        if (loops == 0 && busy == 0)
            break;
    }

    XProbe x;
    if (!x.ok()) {
        std::printf("figure: terminal_key_to_pixels FAILED: no X display with XTest\n");
        return 1;
    }
    std::vector<double> oursKeys, refKeys;
    for (int r = 0; r < rounds; ++r) {
        const auto a = keyToPixels(x, oursT, keys);
        const auto b = keyToPixels(x, xterm, keys);
        if (!a || !b) {
            std::printf("figure: terminal_key_to_pixels FAILED: %s did not echo\n", a ? "xterm" : "ours");
            return 1;
        }
        oursKeys.insert(oursKeys.end(), a->begin(), a->end());
        refKeys.insert(refKeys.end(), b->begin(), b->end());
    }
    const double oursMedian = median(oursKeys);
    const double refMedian = median(refKeys);
    figure(QStringLiteral("terminal_key_to_pixels_median_vs_xterm"), oursMedian, refMedian, "ms");
    goal(QStringLiteral("terminal_key_to_pixels_median_vs_xterm at most 1.5 times"), oursMedian <= 1.5 * refMedian);
    return status;
}

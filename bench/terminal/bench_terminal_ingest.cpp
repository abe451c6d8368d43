// Terminal ingest: ~100 MB of scroll-heavy output at 200×60, fed in 64 KiB
// chunks into our core, into libvterm's own screen layer, and through a PTY
// to `cat`. Also the memory of a terminal holding a full scrollback, beside
// libvterm's screen layer holding the same.
#include "ScrollOutput.h"
#include "vt/TerminalCore.h"

#include <vterm.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kestrow;
using bench::Lcg;
using bench::makeOutput;

namespace {

constexpr int Cols = 200;
constexpr int Rows = 60;
constexpr size_t Chunk = 64 * 1024;

// Every side is timed on the same clock, the wall clock (a PTY's `cat` runs
// in another process, so only wall time covers it); each figure is the best
// of a few rounds taken in turn, so a busy moment does not fall on one side
// only. The CPU time of our own ingest is printed beside it.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr int Rounds = 3;
double g_oursCpu = 1e300; // the best round's CPU time of our ingest

double mbPerSecond(size_t bytes, double secs)
{
    return double(bytes) / 1e6 / secs;
}

double ingestOurs(const QByteArray &data, int cols = Cols, int rows = Rows)
{
    TerminalCore core(cols, rows, [](QByteArrayView) {});
    const double t0 = now();
    const double cpu0 = threadSeconds();
    for (qsizetype at = 0; at < data.size(); at += qsizetype(Chunk))
        core.feed(QByteArrayView(data).sliced(at, std::min<qsizetype>(qsizetype(Chunk), data.size() - at)));
    (void)core.takeDamage();
    g_oursCpu = std::min(g_oursCpu, threadSeconds() - cpu0);
    return now() - t0;
}

struct ReferenceScrollback {
    std::vector<VTermScreenCell> cells = std::vector<VTermScreenCell>(size_t(10000) * Cols);
    size_t next = 0;
};

int refDamage(VTermRect, void *) { return 1; }
int refPushLine(int cols, const VTermScreenCell *cells, void *user)
{
    auto *sb = static_cast<ReferenceScrollback *>(user);
    std::memcpy(&sb->cells[(sb->next++ % 10000) * Cols], cells, size_t(std::min(cols, Cols)) * sizeof(VTermScreenCell));
    return 1;
}

double ingestLibvtermScreen(const QByteArray &data)
{
    VTerm *vt = vterm_new(Rows, Cols);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks callbacks = {refDamage, nullptr, nullptr, nullptr, nullptr, nullptr, refPushLine, nullptr};
    ReferenceScrollback sb;
    vterm_screen_set_callbacks(screen, &callbacks, &sb);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(screen, 1);
    const double t0 = now();
    for (qsizetype at = 0; at < data.size(); at += qsizetype(Chunk)) {
        vterm_input_write(vt, data.constData() + at, size_t(std::min<qsizetype>(qsizetype(Chunk), data.size() - at)));
        vterm_screen_flush_damage(screen);
    }
    const double secs = now() - t0;
    vterm_free(vt);
    return secs;
}

double catThroughPty(const QString &path, size_t expected, size_t &received, int cols = Cols, int rows = Rows)
{
    const QByteArray file = path.toLocal8Bit();
    struct winsize ws = {static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    int master = -1;
    const double t0 = now();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execlp("cat", "cat", file.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::vector<char> buf(Chunk);
    received = 0;
    for (;;) {
        const ssize_t n = read(master, buf.data(), buf.size());
        if (n > 0) {
            received += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EOF or EIO once the child has gone
    }
    const double secs = now() - t0;
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    (void)expected;
    return secs;
}

long rssKiB()
{
    // From statm (pages), read without Qt so it also serves in a forked child.
    long size = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One 200-column line of coloured text, the same stream for both terminals.
QByteArray scrollbackInput()
{
    QByteArray out;
    Lcg rng;
    for (int i = 0; i < 10000 + Rows; ++i) {
        out += "\x1b[3";
        out += char('1' + rng.below(6));
        out += 'm';
        for (int c = 0; c < Cols; ++c)
            out += char('!' + rng.below(90));
        out += "\x1b[0m\r\n";
    }
    return out;
}

// What a plain user of libvterm's screen layer keeps: each line that scrolls
// off as its own array of VTermScreenCell, 10,000 of them at most.
struct ScreenScrollback {
    std::vector<std::vector<VTermScreenCell>> lines;
    size_t next = 0;
};

int keepPushedLine(int cols, const VTermScreenCell *cells, void *user)
{
    auto *sb = static_cast<ScreenScrollback *>(user);
    std::vector<VTermScreenCell> line(cells, cells + cols);
    if (sb->lines.size() < 10000)
        sb->lines.push_back(std::move(line));
    else
        sb->lines[sb->next++ % 10000] = std::move(line);
    return 1;
}

// Runs `fill` in a child process and returns the growth of its resident set
// in KiB (-1 on failure), so neither terminal inherits the other's heap.
template<typename Fill>
long rssGrowthInChild(Fill fill)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        close(fds[0]);
        const long before = rssKiB();
        fill();
        const long growth = rssKiB() - before;
        const ssize_t n = write(fds[1], &growth, sizeof growth);
        _exit(n == ssize_t(sizeof growth) ? 0 : 1);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != ssize_t(sizeof growth))
        growth = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

} // namespace

int main(int argc, char **argv)
{
    size_t target = 100u * 1000 * 1000;
    if (argc > 1)
        target = size_t(std::atoll(argv[1])) * 1000 * 1000;

    // Memory of a terminal with a full scrollback of 200-column lines: ours
    // and libvterm's screen layer with the same scrollback, fed the same
    // bytes, each measured in a child of its own.
    {
        const QByteArray input = scrollbackInput();
        const long oursKiB = rssGrowthInChild([&] {
            auto *core = new TerminalCore(Cols, Rows, [](QByteArrayView) {});
            for (qsizetype at = 0; at < input.size(); at += qsizetype(Chunk))
                core->feed(QByteArrayView(input).sliced(at, std::min<qsizetype>(qsizetype(Chunk), input.size() - at)));
            if (core->scrollbackCount() != 10000)
                _exit(1);
        });
        const long refKiB = rssGrowthInChild([&] {
            VTerm *vt = vterm_new(Rows, Cols);
            vterm_set_utf8(vt, 1);
            VTermScreen *screen = vterm_obtain_screen(vt);
            static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           keepPushedLine, nullptr};
            auto *sb = new ScreenScrollback;
            vterm_screen_set_callbacks(screen, &callbacks, sb);
            vterm_screen_reset(screen, 1);
            for (qsizetype at = 0; at < input.size(); at += qsizetype(Chunk))
                vterm_input_write(vt, input.constData() + at,
                                  size_t(std::min<qsizetype>(qsizetype(Chunk), input.size() - at)));
            if (sb->lines.size() != 10000)
                _exit(1);
        });
        if (oursKiB <= 0 || refKiB <= 0) {
            std::printf("memory measurement failed (ours %ld KiB, ref %ld KiB)\n", oursKiB, refKiB);
            return 1;
        }
        const double oursMb = double(oursKiB) / 1024.0;
        const double refMb = double(refKiB) / 1024.0;
        std::printf("figure: terminal_rss_10k_scrollback_200_cols ours=%.1f MiB ref=%.1f MiB ratio=%.3f\n", oursMb, refMb,
                    oursMb / refMb);
    }

    const QByteArray data = makeOutput(target);
    std::printf("input: %.1f MB, %d×%d, %zu KiB chunks\n", double(data.size()) / 1e6, Cols, Rows, Chunk / 1024);

    if (argc > 2 && std::strcmp(argv[2], "ours") == 0) {
        // Profiling aid: only our core.
        const double secs = ingestOurs(data);
        std::printf("ours: %.1f MB/s, %.2f s of CPU\n", mbPerSecond(size_t(data.size()), secs), g_oursCpu);
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[2], "coloured") == 0) {
        // Profiling aid: only our core, on the coloured text.
        const QByteArray coloured = bench::makeColouredText(qint64(target));
        const double secs = ingestOurs(coloured, 160, 33);
        std::printf("ours: %.1f MB/s, %.2f s of CPU\n", mbPerSecond(size_t(coloured.size()), secs), g_oursCpu);
        return 0;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("output.txt"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size())
        return 1;
    out.close();
    double ours = 1e300, ref = 1e300, pty = 1e300;
    size_t received = 0;
    for (int r = 0; r < Rounds; ++r) {
        ours = std::min(ours, ingestOurs(data));
        ref = std::min(ref, ingestLibvtermScreen(data));
        pty = std::min(pty, catThroughPty(path, size_t(data.size()), received));
    }
    const double mb = double(data.size()) / 1e6;
    std::printf("ours: %.3f s wall, %.3f s CPU of its thread; pty bytes read: %zu\n", ours, g_oursCpu, received);
    std::printf("figure: terminal_ingest_vs_libvterm_screen ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n", mb / ours,
                mb / ref, ref / ours);
    std::printf("figure: terminal_ingest_vs_pty_cat ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n", mb / ours, mb / pty,
                pty / ours);
    std::printf("goal: terminal_ingest faster than libvterm's screen layer (ratio %.2f >= 1): %s\n", ref / ours,
                ref / ours >= 1 ? "met" : "NOT met");
    std::printf("goal: terminal_ingest at least the rate of cat through a PTY (ratio %.2f >= 1): %s\n", pty / ours,
                pty / ours >= 1 ? "met" : "NOT met");

    // Text in a new colour every word (most of them 24-bit), as the peer
    // terminals' bench `cat`s it, at their 160×33.
    const QByteArray coloured = bench::makeColouredText(qint64(target));
    if (!out.open(QIODevice::WriteOnly) || out.write(coloured) != coloured.size())
        return 1;
    out.close();
    ours = pty = 1e300;
    for (int r = 0; r < Rounds; ++r) {
        ours = std::min(ours, ingestOurs(coloured, 160, 33));
        pty = std::min(pty, catThroughPty(path, size_t(coloured.size()), received, 160, 33));
    }
    const double colouredMb = double(coloured.size()) / 1e6;
    std::printf("figure: terminal_ingest_coloured_vs_pty_cat ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n",
                colouredMb / ours, colouredMb / pty, pty / ours);
    return 0;
}

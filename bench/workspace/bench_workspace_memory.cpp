// Resident memory of one window with 16 live panes, each 120×40 and holding
// 10,000 lines of scrollback: the workspace screen over a live session to the
// quorl stand-in on the test host (the whole process: SSH client, session,
// streams, terminals, the window's backing store), beside a minimal Qt
// Widgets window (a label, shown) in a binary of its own that links Qt
// Widgets alone (bench_minimal_qt_window), on the same display. Each pane's
// shell prints 10,100 lines of 80 characters. Where the bytes go is printed
// too: the process before any output, the panes' scrollback cells, the
// window's backing store, the parts of the resident set (heap, mapped files,
// shared memory) and the mapped files that hold the most.
#include "LiveWorkspace.h"
#include "../support/ResidentMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTest>

#include <malloc.h>

using namespace kestrow;
using namespace kestrow::bench;

namespace {

constexpr int kPanes = 16;
constexpr int kCols = 120;
constexpr int kRows = 40;
constexpr int kScrollback = 10000;

// The parts of this process's resident memory, and what malloc holds.
void printParts(const char *when)
{
    const struct mallinfo2 m = mallinfo2();
    std::printf("parts %s: heap and stacks %.1f MiB (malloc in use %.1f of %.1f held), files and libraries %.1f MiB, "
                "shared memory %.1f MiB\n",
                when, residentMiB(0, "RssAnon"), double(m.uordblks + m.hblkhd) / 1048576.0,
                double(m.arena + m.hblkhd) / 1048576.0, residentMiB(0, "RssFile"), residentMiB(0, "RssShmem"));
}

// The mapped files (libraries, fonts) that hold the most resident memory.
void printLargestFiles(int count)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return;
    QHash<QString, double> kib;
    QString current;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        if (!line.isEmpty() && std::isxdigit(uchar(line[0]))) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            current = fields.size() >= 6 && fields[5].startsWith('/') ? QString::fromLocal8Bit(fields[5]) : QString();
        } else if (!current.isEmpty() && line.startsWith("Rss:")) {
            kib[current] += line.mid(4).trimmed().split(' ').first().toDouble();
        }
    }
    QList<std::pair<double, QString>> sorted;
    for (auto it = kib.cbegin(); it != kib.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    for (int i = 0; i < std::min(count, int(sorted.size())); ++i)
        std::printf("  %6.1f MiB %s\n", sorted[i].first / 1024.0, qPrintable(sorted[i].second));
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);

    QStringList ids;
    for (int i = 1; i <= kPanes; ++i)
        ids << QStringLiteral("p%1").arg(i);
    auto started = LiveWorkspace::start(
        [&](test::QuorlStandIn &s) {
            QList<SeedPane> panes;
            for (int i = 0; i < kPanes; ++i)
                panes.append({ids[i], "t1", (i % 4) * (kCols + 1), (i / 4) * (kRows + 1), kCols, kRows});
            seedPanes(s, panes, 4 * kCols + 3, 4 * kRows + 3);
        },
        QSize(4 * 1000, 4 * 700), ids);
    if (!started) {
        std::fprintf(stderr, "%s\n", qPrintable(started.error()));
        return 0;
    }
    std::unique_ptr<LiveWorkspace> w = std::move(*started);

    // Grows or shrinks the window until every pane is 120×40 (a cell more
    // is accepted when the layout's rounding never lands on it exactly).
    auto fits = [&](int slack) {
        for (const QString &id : ids) {
            const TerminalView *v = w->terminal(id)->view();
            if (v->cols() < kCols || v->rows() < kRows || v->cols() > kCols + slack || v->rows() > kRows + slack)
                return false;
        }
        return true;
    };
    for (int attempt = 0; attempt < 8 && !fits(0); ++attempt) {
        const TerminalView *v = w->terminal(ids.first())->view();
        const QSizeF cell = v->cellSize();
        const QSize next = w->view->size()
                           + QSize(int(std::ceil((kCols - v->cols() + 0.25) * cell.width() * 4)),
                                   int(std::ceil((kRows - v->rows() + 0.25) * cell.height() * 4)));
        w->view->resize(next);
        test::drainFor(std::chrono::milliseconds(500));
    }
    const TerminalView *first = w->terminal(ids.first())->view();
    std::printf("platform: %s, window %d×%d, pane p1 at %d×%d\n", qPrintable(QGuiApplication::platformName()),
                w->view->width(), w->view->height(), first->cols(), first->rows());
    if (!fits(1)) {
        std::fprintf(stderr, "the panes are not %d×%d\n", kCols, kRows);
        return 0;
    }
    // The streams follow the views' sizes (debounced).
    test::waitUntil([&] {
        for (const QString &id : ids)
            if (QuorlPaneStream *s = w->terminal(id)->stream(); !s || s->cols() != w->terminal(id)->view()->cols())
                return false;
        return true;
    });
    test::drainFor(std::chrono::milliseconds(1000));
    const double live = residentMiB();
    printParts("before the output");

    // 80 characters a line, each line different.
    const QByteArray command = "seq -f 'line %06g of the scrollback: lorem ipsum dolor sit amet, consectetur elit.' "
                               "1 10100; echo filled\r";
    for (const QString &id : ids)
        w->terminal(id)->stream()->send(command);
    const bool filled = test::waitUntil(
        [&] {
            for (const QString &id : ids) {
                QuorlPaneTerminal *t = w->terminal(id);
                if (t->view()->core()->scrollbackCount() < kScrollback
                    || !LiveWorkspace::screenText(*t).contains(QStringLiteral("\nfilled\n$")))
                    return false;
            }
            return true;
        },
        std::chrono::seconds(300));
    if (!filled) {
        std::fprintf(stderr, "the panes did not fill their scrollback\n");
        return 0;
    }
    test::drainFor(std::chrono::milliseconds(2000));
    const double ours = residentMiB();
    printParts("after");
    printLargestFiles(12);
    // The app trims by itself once output is quiet (TerminalFeed); what is
    // left to trim now, and how long a trim holds the main thread.
    QElapsedTimer trimClock;
    trimClock.start();
    malloc_trim(0);
    const double trimMs = double(trimClock.nsecsElapsed()) / 1e6;
    const double trimmed = residentMiB();

    QProcess ref;
    ref.start(QStringLiteral(KESTROW_MINIMAL_WINDOW), {});
    ref.waitForFinished(60000);
    const double reference = QString::fromLatin1(ref.readAllStandardOutput()).trimmed().toDouble();
    if (reference <= 0) {
        std::fprintf(stderr, "the reference window did not report: %s\n", ref.readAllStandardError().constData());
        return 0;
    }
    std::printf("memory: live panes before the output %.1f MiB (of which the window's backing store, 4 bytes a "
                "pixel, %.1f MiB); after %.1f MiB; after malloc_trim %.1f MiB (%.1f ms); scrollback per pane %d lines\n",
                live, double(w->view->width()) * w->view->height() * 4 / 1048576.0, ours, trimmed, trimMs,
                first->core()->scrollbackCount());
    size_t scrollbackBytes = 0;
    for (const QString &id : ids)
        scrollbackBytes += w->terminal(id)->view()->core()->scrollbackHeapBytes();
    const double backingStore = double(w->view->width()) * w->view->height() * 4 / 1048576.0;
    std::printf("where: minimal Qt window %.1f MiB; this process before the output %.1f MiB (backing store %.1f); "
                "scrollback cells of the %d panes %.1f MiB; the rest of the growth %.1f MiB\n",
                reference, live, backingStore, kPanes, double(scrollbackBytes) / 1048576.0,
                ours - live - double(scrollbackBytes) / 1048576.0);
    figure("workspace_16_panes_10k_scrollback_rss", ours, reference, "MiB");
    std::printf("goal: under 250 MB in all: %s (%.1f MB)\n", ours * 1.048576 < 250 ? "met" : "NOT met",
                ours * 1.048576);
    return 0;
}

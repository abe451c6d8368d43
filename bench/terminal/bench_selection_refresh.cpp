// Pane output with a live selection: scroll-heavy bytes fed into a 200×60
// terminal view in turns of the event loop, each turn bringing a few chunks,
// with the quorl text source brought up to date once per turn (as the pane
// terminal does after output), beside the same view fed the same bytes in
// the same turns without a selection. The selection is made again whenever
// output scrolls it out of the pane's 3000-line history.
#include "ScrollOutput.h"
#include "terminal/QuorlScreenTextSource.h"
#include "terminal/TerminalSelectionArbiter.h"
#include "terminal/TerminalSelectionController.h"
#include "vt/TerminalView.h"

#include <QApplication>
#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

using namespace kestrow;

namespace {

constexpr int Cols = 200;
constexpr int Rows = 60;
constexpr int Rounds = 3;

// Everything runs on this thread and never waits, so its CPU time is the
// steadier figure on a busy machine.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::unique_ptr<TerminalView> makeView()
{
    auto view = std::make_unique<TerminalView>();
    // Never shown: the grid keeps the size given here and nothing paints,
    // in both runs alike.
    view->core()->resize(Cols, Rows);
    return view;
}

struct Run {
    double seconds = 0;
    int refreshes = 0;
    int reselections = 0;
};

// Feeds the bytes in turns of `chunksPerTurn` chunks of `chunk` bytes; with
// a controller, its source catches up once per turn.
Run feed(QApplication &app, const QByteArray &data, size_t chunk, int chunksPerTurn, bool withSelection)
{
    auto view = makeView();
    QPointer<TerminalView> weak(view.get());
    TerminalSelectionArbiter arbiter;
    std::unique_ptr<TerminalSelectionController> controller;
    Run run;
    if (withSelection) {
        auto source = std::make_shared<QuorlScreenTextSource>([weak]() -> TerminalView * { return weak.data(); });
        controller = std::make_unique<TerminalSelectionController>(view.get(), source, arbiter);
        controller->onActiveChange = [&](bool active) { run.reselections += active; };
    }
    auto select = [&] {
        // Five rows of the screen, from the third column of the first.
        const int64_t top = controller->source().viewportTop();
        controller->selection = TerminalSelection{{top + 10, 2}, {top + 15, 40}};
        controller->mirrorSelection();
        controller->reportState();
    };
    app.processEvents();
    const double t0 = threadSeconds();
    qsizetype at = 0;
    while (at < data.size()) {
        for (int c = 0; c < chunksPerTurn && at < data.size(); ++c) {
            const qsizetype n = std::min<qsizetype>(qsizetype(chunk), data.size() - at);
            view->feed(QByteArrayView(data).sliced(at, n));
            at += n;
            if (controller)
                controller->scheduleSourceDidChange();
        }
        app.processEvents();
        if (controller) {
            ++run.refreshes;
            if (!controller->hasSelection())
                select();
        }
    }
    run.seconds = threadSeconds() - t0;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    // On the display there is, offscreen without one.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")
        && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const size_t megabytes = argc > 1 ? size_t(std::max(1, atoi(argv[1]))) : 20;
    // Numbered lines: a pane's screens then line up only where they really
    // overlap, and the history grows and is trimmed as it would be.
    QByteArray data;
    {
        const QList<QByteArray> lines = bench::makeOutput(megabytes * 1000 * 1000).split('\n');
        data.reserve(qsizetype(megabytes * 1100 * 1000));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            data += QByteArray::number(i).rightJustified(8) + ' ' + lines[i];
            if (i + 1 < lines.size())
                data += '\n';
        }
    }
    std::printf("output: %.1f MB at %d×%d\n", double(data.size()) / 1e6, Cols, Rows);

    struct Shape {
        const char *name;
        size_t chunk;
        int chunksPerTurn;
    };
    const Shape shapes[] = {{"64k_per_turn", 16 * 1024, 4}, {"16k_per_turn", 4 * 1024, 4}};
    for (const Shape &shape : shapes) {
        double engine = 1e300;
        double selection = 1e300;
        Run last;
        // Interleaved rounds, best of each, so a busy moment hits both alike.
        for (int r = 0; r < Rounds; ++r) {
            engine = std::min(engine, feed(app, data, shape.chunk, shape.chunksPerTurn, false).seconds);
            last = feed(app, data, shape.chunk, shape.chunksPerTurn, true);
            selection = std::min(selection, last.seconds);
        }
        std::printf("%s: %d chunks of %zu bytes per turn; %d refreshes, selection made %d times\n", shape.name,
                    shape.chunksPerTurn, shape.chunk, last.refreshes, last.reselections);
        const double ratio = selection / engine;
        std::printf("figure: selection_refresh_%s ours=%.3f s ref=%.3f s ratio=%.2f (goal <= 1.3)\n", shape.name,
                    selection, engine, ratio);
        std::printf("goal: selection_refresh_%s ratio %.2f <= 1.3: %s\n", shape.name, ratio,
                    ratio <= 1.3 ? "met" : "NOT met");
    }
    return 0;
}

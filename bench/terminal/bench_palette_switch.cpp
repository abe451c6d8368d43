// Palette switch: the system turns light and back with 20 open 200×60
// terminals full of coloured text, beside one full repaint of one of them.
// Every terminal is recoloured in the switching call and repaints once, and
// after the last two switches each terminal's drawn pixels are checked to be
// in the new palette. Runs on the X display there is (DISPLAY), or offscreen.
//
// The reference is taken as the switch finds the terminals: each of the 20
// repainted once in turn (one terminal repainted again and again has its
// pixels in the CPU's caches, which a switch never does), per terminal. The
// two sides are measured in turn, round by round, so a busy moment does not
// fall on one side only, and each figure is the median of its rounds.
#include "../support/PaintCounter.h"
#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalAppearance.h"
#include "vt/TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QImage>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kestrow;

namespace {

constexpr int Cols = 200;
constexpr int Rows = 60;
constexpr int Terminals = 20;
constexpr int Rounds = 20;

QByteArray screenful()
{
    QByteArray out;
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Cols / 10; ++c)
            out += "\x1b[3" + QByteArray::number((r + c) % 8) + "mword " + QByteArray::number(c % 10) + "\x1b[0m   ";
        if (r + 1 < Rows)
            out += "\r\n";
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")
        && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppSettings settings(UserDefaults::inMemory());
    TerminalAppearance appearance(&settings, TerminalPalette::Mode::dark);

    std::vector<std::unique_ptr<QWidget>> windows;
    std::vector<TerminalView *> views;
    std::vector<std::unique_ptr<TerminalPaletteBinding>> bindings;
    std::vector<std::unique_ptr<PaintCounter>> counters;
    const QByteArray text = screenful();
    for (int i = 0; i < Terminals; ++i) {
        auto window = std::make_unique<QWidget>();
        auto *layout = new QGridLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *view = new TerminalView;
        layout->addWidget(view);
        const QSizeF cell = view->cellSize();
        window->resize(int(cell.width() * Cols) + view->verticalScrollBar()->sizeHint().width() + 4,
                       int(cell.height() * Rows) + 4);
        window->show();
        view->feed(text);
        bindings.push_back(std::make_unique<TerminalPaletteBinding>(view, &appearance));
        counters.push_back(std::make_unique<PaintCounter>());
        view->viewport()->installEventFilter(counters.back().get());
        views.push_back(view);
        windows.push_back(std::move(window));
    }
    // Let the first paints and the views' own frame timers settle.
    for (int i = 0; i < 50; ++i)
        app.processEvents();
    std::printf("grid: %d×%d\n", views.front()->cols(), views.front()->rows());

    auto allPainted = [&](int target) {
        for (const auto &c : counters) {
            if (c->paints < target)
                return false;
        }
        return true;
    };

    QElapsedTimer timer;
    auto median = [](std::vector<qint64> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };

    // Whether every terminal draws in `palette`: its background colour where
    // nothing is written, and text of one of its eight normal colours.
    auto drawnIn = [&](const TerminalColors &palette) {
        int wrong = 0;
        for (TerminalView *view : views) {
            if (view->colors() != palette) {
                ++wrong;
                continue;
            }
            const QImage image = view->viewport()->grab().toImage();
            const QSizeF cell = view->cellSize();
            // A blank cell (past a row's words) and the first word's cells.
            const QRgb blank = image.pixel(int(cell.width() * (Cols - 0.5)), int(cell.height() * 0.5));
            bool textInPalette = false;
            for (int x = 0; x < int(cell.width() * 4) && !textInPalette; ++x)
                for (int y = 0; y < int(cell.height()) && !textInPalette; ++y)
                    textInPalette = image.pixel(x, y) == (palette.resolve(TerminalColor::indexed(0), true) | 0xff000000u);
            if (blank != (palette.background | 0xff000000u) || !textInPalette)
                ++wrong;
        }
        return wrong;
    };

    std::vector<qint64> repaintNs, switchesNs;
    int extraPaints = 0;
    int wrongColours = 0;
    TerminalColors previous = views.front()->colors();
    for (int r = 0; r < Rounds; ++r) {
        // One full repaint of each terminal, in turn.
        qint64 repaints = 0;
        for (TerminalView *view : views) {
            timer.start();
            view->viewport()->repaint();
            repaints += timer.nsecsElapsed();
        }
        repaintNs.push_back(repaints / Terminals);
        app.processEvents();

        for (const auto &c : counters)
            c->paints = 0;
        timer.start();
        appearance.setColorScheme(r % 2 == 0 ? TerminalAppearance::ColorScheme::light
                                             : TerminalAppearance::ColorScheme::dark);
        while (!allPainted(1))
            app.processEvents();
        switchesNs.push_back(timer.nsecsElapsed());
        app.processEvents();
        for (const auto &c : counters)
            extraPaints += c->paints - 1;
        const TerminalColors now = views.front()->colors();
        if (now == previous)
            wrongColours += Terminals; // the switch changed nothing
        previous = now;
        if (r >= Rounds - 2)
            wrongColours += drawnIn(now);
    }
    const qint64 oneNs = median(repaintNs);
    const qint64 switchNs = median(switchesNs);

    std::printf("one full repaint of a terminal: %.2f ms; switch across %d terminals: %.2f ms (medians of %d rounds); "
                "extra paints: %d\n",
                oneNs / 1e6, Terminals, switchNs / 1e6, Rounds, extraPaints);
    const double ratio = double(switchNs) / double(oneNs);
    std::printf("platform: %s; terminals not drawn in the new palette: %d\n",
                qPrintable(QGuiApplication::platformName()), wrongColours);
    std::printf("figure: palette_switch_20_terminals_vs_one_repaint ours=%.2f ms ref=%.2f ms ratio=%.2f (goal <= 25)\n",
                switchNs / 1e6, oneNs / 1e6, ratio);
    const bool met = ratio <= 25 && wrongColours == 0 && extraPaints == 0;
    std::printf("goal: palette_switch ratio %.2f <= 25, every terminal recoloured, one paint each: %s\n", ratio,
                met ? "met" : "NOT met");
    return 0;
}

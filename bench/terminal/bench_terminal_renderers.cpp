// A full redraw of a 4K terminal (3840×2160, every cell written in colour)
// by the plain renderer and by the GPU renderer, in CPU time per frame: the
// process's own CPU clock, so work that OpenGL hands to driver threads
// (Mesa's llvmpipe draws on the CPU) is counted as well. Each GPU frame ends
// with glFinish, so none of its work is left for the next one.
//
// No goal: without a GPU here the OpenGL side runs on the CPU too. Run on an
// X display with OpenGL (bench/terminal/run-renderers-bench.sh starts a 4K
// Xvfb); without one the GPU side is reported as unavailable.
#include "vt/TerminalView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace kestrow;

namespace {

constexpr int Width = 3840;
constexpr int Height = 2160;
constexpr int Frames = 30;

qint64 processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

QByteArray screenful(int cols, int rows, int frame)
{
    QByteArray out = "\x1b[H";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c + 10 <= cols; c += 10)
            out += "\x1b[3" + QByteArray::number((r + c + frame) % 8) + "mword " + QByteArray::number((c + frame) % 10)
                + "\x1b[0m   ";
        if (r + 1 < rows)
            out += "\r\n";
    }
    return out;
}

// CPU time of one full redraw, the median of Frames; each frame writes the
// whole screen anew, as a full-screen program's redraw does.
double frameMs(QApplication &app, TerminalView &view)
{
    std::vector<qint64> frames;
    auto *gl = qobject_cast<QOpenGLWidget *>(view.viewport());
    for (int i = 0; i < Frames + 3; ++i) {
        view.feed(screenful(view.cols(), view.rows(), i));
        app.processEvents();
        const qint64 start = processCpuNs();
        view.viewport()->repaint();
        if (gl) {
            gl->makeCurrent();
            gl->context()->functions()->glFinish();
            gl->doneCurrent();
        }
        const qint64 used = processCpuNs() - start;
        if (i >= 3) // the first frames fill caches and glyph textures
            frames.push_back(used);
    }
    std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
    return frames[frames.size() / 2] / 1e6;
}

// Wall time from a typed key's echo arriving to its frame being painted
// (and, with OpenGL, shown): the median of Frames echoes a frame apart.
double echoMs(QApplication &app, TerminalView &view)
{
    std::vector<qint64> echoes;
    for (int i = 0; i < Frames; ++i) {
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 20)
            app.processEvents();
        bool painted = false;
        const auto connection = QObject::connect(&view, &TerminalView::framePainted, [&] { painted = true; });
        QElapsedTimer timer;
        timer.start();
        view.feed("x");
        while (!painted)
            app.processEvents();
        echoes.push_back(timer.nsecsElapsed());
        QObject::disconnect(connection);
    }
    std::nth_element(echoes.begin(), echoes.begin() + echoes.size() / 2, echoes.end());
    return echoes[echoes.size() / 2] / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TerminalView view;
    view.resize(Width, Height);
    view.show();
    app.processEvents();
    std::printf("platform: %s; grid: %d×%d in %d×%d pixels\n", qPrintable(QGuiApplication::platformName()), view.cols(),
                view.rows(), view.viewport()->width(), view.viewport()->height());

    const double plain = frameMs(app, view);
    const double plainEcho = echoMs(app, view);
    std::printf("plain renderer: %.2f ms of CPU per full 4K redraw, echo drawn in %.2f ms (medians of %d)\n", plain,
                plainEcho, Frames);
    if (Result<> on = view.setGpuRendererEnabled(true); !on) {
        std::printf("GPU renderer: unavailable: %s\n", qPrintable(on.error().message));
        std::printf("goal: none (no GPU here)\n");
        return 0;
    }
    app.processEvents();
    const double gpu = frameMs(app, view);
    const double gpuEcho = echoMs(app, view);
    const char *renderer = "";
    if (auto *gl = qobject_cast<QOpenGLWidget *>(view.viewport())) {
        gl->makeCurrent();
        renderer = reinterpret_cast<const char *>(gl->context()->functions()->glGetString(GL_RENDERER));
        std::printf("GPU renderer: %.2f ms of CPU per full 4K redraw, echo drawn in %.2f ms (medians of %d) on %s\n", gpu,
                    gpuEcho, Frames, renderer);
        gl->doneCurrent();
    }
    std::printf("figure: terminal_4k_redraw_cpu_per_frame ours=%.2f ms ref=%.2f ms ratio=%.2f (GPU renderer vs plain)\n",
                gpu, plain, gpu / plain);
    std::printf("figure: terminal_4k_echo_drawn ours=%.2f ms ref=%.2f ms ratio=%.2f (GPU renderer vs plain)\n", gpuEcho,
                plainEcho, gpuEcho / plainEcho);
    std::printf("goal: none (no GPU here: OpenGL draws on the CPU)\n");
    return 0;
}

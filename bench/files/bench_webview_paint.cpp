// What a repaint of a window's own widgets costs while the window holds a web
// page: the page in a child window of its own (the file viewer's way under
// X11, the rest of the window painted on the raster path) beside the same
// page as a plain child widget (the whole window composed through OpenGL on
// each paint). A 1200×800 window with a text view filled with text and a
// page beside it; the text view asks for one paint after another for two
// seconds, and the time per paint is what the window managed. Best of three,
// alternating. No goal: the figures show what the software renderer
// (llvmpipe under Xvfb) makes of each.
// Run under a display: tests/support/run-under-xvfb.sh build/bench/files/bench_webview_paint
#include "../support/PaintCounter.h"
#include "files/FileViewerWeb.h"
#include "files/WebViewHost.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace kestrow::files;

namespace {

struct PageWindow {
    QWidget window;
    QPlainTextEdit *text = nullptr;
    QWebEngineView *view = nullptr;
    bool loaded = false;

    explicit PageWindow(bool ownWindow)
    {
        window.resize(1200, 800);
        auto *row = new QHBoxLayout(&window);
        text = new QPlainTextEdit(&window);
        QString body;
        for (int i = 0; i < 200; ++i)
            body += QStringLiteral("line %1 of the text beside the page, long enough to fill the view\n").arg(i);
        text->setPlainText(body);
        row->addWidget(text, 1);
        if (ownWindow) {
            auto *host = new WebViewHost(&window);
            view = new QWebEngineView(host->surface());
            host->surface()->layout()->addWidget(view);
            row->addWidget(host, 1);
        } else {
            view = new QWebEngineView(&window);
            row->addWidget(view, 1);
        }
        QObject::connect(view, &QWebEngineView::loadFinished, [this](bool) { loaded = true; });
        view->setHtml(QStringLiteral("<body style='background:#2060a0;color:white'><h1>A page</h1></body>"));
        window.show();
    }
};

// Milliseconds a paint of the text view takes, flush to the screen included,
// while the view asks for one paint after another for two seconds.
double paintTime(bool ownWindow)
{
    PageWindow w(ownWindow);
    if (!QTest::qWaitForWindowExposed(&w.window) || !QTest::qWaitFor([&] { return w.loaded; }, 60000))
        return -1;
    QTest::qWait(500);
    PaintCounter counter;
    w.text->viewport()->installEventFilter(&counter);
    QTimer again;
    QObject::connect(&again, &QTimer::timeout, w.text->viewport(), [&w] { w.text->viewport()->update(); });
    again.start(0);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(2000);
    again.stop();
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    return counter.paints > 0 ? elapsed / counter.paints : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    prepareWebEngineGraphics();
    double ours = 1e9, ref = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, paintTime(true));
        ref = std::min(ref, paintTime(false));
    }
    std::printf("figure: webview_window_repaint_1200x800 ours=%.2f ms ref=%.2f ms ratio=%.2f\n", ours, ref, ours / ref);
    std::printf("(ours: page in a child window of its own; ref: page as a plain child widget; no goal)\n");
    return 0;
}

// Opening a file in the file viewer's views, beside a plain QPlainTextEdit
// in the same run: a 1 MB source file to its first paint once rendered in the
// code view, and a 5,000-line diff in the diff view to its first screen
// painted and to every row in the page (both goals), then a jump to its end,
// to the end's rows painted; and a diff of as many lines over 450 files. Warm: the
// highlighter and the diff page are loaded once before timing, as they are
// after the first file a user opens. Best of five, alternating. Then a large
// plain file (52 MB, or the size in MB given as the first argument): its first
// screen, the whole text, the longest stall of the event loop meanwhile and a
// jump to its end, beside a QPlainTextEdit given the same text in one call.
// Each goal prints "met" or "NOT met".
// Run under a display: tests/support/run-under-xvfb.sh build/bench/files/bench_fileviews
#include "files/CodeTextView.h"
#include "files/DiffFileView.h"
#include "platform/UserDefaults.h"

#include <QWebEnginePage>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace kestrow;
using namespace kestrow::files;

namespace {

// Runs the event loop until `done` holds (or the time is up). QTest::qWaitFor
// and qWait sleep 10 ms between their turns, which the stall probe would
// count against the view; the application's own loop never sleeps so.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start(1);
    loop.exec();
    return done();
}

// Calls `onPaint` at each paint of a widget's viewport.
class FirstPaintSpy : public QObject {
public:
    explicit FirstPaintSpy(std::function<void()> onPaint) : m_onPaint(std::move(onPaint)) {}
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            m_onPaint();
        return false;
    }

private:
    std::function<void()> m_onPaint;
};

// Counts paints of a widget's viewport.
class PaintSpy : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

QByteArray sourceOfSize(qint64 size)
{
    QByteArray out;
    int n = 0;
    while (out.size() < size) {
        out += "// Function " + QByteArray::number(n) + " adds two numbers and prints them.\n";
        out += "static int add" + QByteArray::number(n) + "(int a, int b) {\n    const char *s = \"sum\";\n"
               "    for (int i = 0; i < 3; ++i) { a += i; }\n    return a + b; /* done */\n}\n\n";
        ++n;
    }
    return out.left(size);
}

QByteArray diffOfLines(int lines)
{
    QByteArray out = "diff --git a/big.cpp b/big.cpp\nindex 1111111..2222222 100644\n--- a/big.cpp\n+++ b/big.cpp\n";
    int written = 4;
    int start = 1;
    while (written < lines) {
        out += "@@ -" + QByteArray::number(start) + ",6 +" + QByteArray::number(start) + ",6 @@\n";
        out += " int keep" + QByteArray::number(start) + " = 1;\n";
        out += " int keep" + QByteArray::number(start + 1) + " = 2;\n";
        out += "-int old" + QByteArray::number(start) + " = compute(1, 2);\n";
        out += "+int changed" + QByteArray::number(start) + " = compute(1, 3);\n";
        out += " int keep" + QByteArray::number(start + 2) + " = 3;\n";
        out += " int keep" + QByteArray::number(start + 3) + " = 4;\n";
        written += 7;
        start += 10;
    }
    return out;
}

// Files of one hunk each, eleven lines a file.
QByteArray diffOfFiles(int files)
{
    QByteArray out;
    for (int i = 0; i < files; ++i) {
        const QByteArray n = QByteArray::number(i);
        out += "diff --git a/f" + n + ".cpp b/f" + n + ".cpp\nindex 1111111..2222222 100644\n--- a/f" + n
            + ".cpp\n+++ b/f" + n + ".cpp\n@@ -1,6 +1,6 @@\n int keep1 = 1;\n int keep2 = 2;\n-int old" + n
            + " = 1;\n+int changed" + n + " = 2;\n int keep3 = 3;\n int keep4 = 4;\n";
    }
    return out;
}

double timePlain(const QString &text, QWidget *host)
{
    QElapsedTimer t;
    t.start();
    auto *edit = new QPlainTextEdit(host);
    edit->setReadOnly(true);
    edit->resize(host->size());
    PaintSpy spy;
    edit->viewport()->installEventFilter(&spy);
    edit->setPlainText(text);
    edit->show();
    (void)waitUntil([&] { return spy.paints > 0; }, 60000);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    delete edit;
    return ms;
}

double timeCode(const FetchedFile &file, QWidget *host)
{
    QElapsedTimer t;
    t.start();
    auto *view = new CodeTextView(host);
    view->resize(host->size());
    view->show();
    // The first paint of the view's text once it is rendered.
    double ms = 0;
    FirstPaintSpy spy([&] {
        if (ms == 0 && view->isRendered())
            ms = double(t.nsecsElapsed()) / 1e6;
    });
    view->textView()->viewport()->installEventFilter(&spy);
    view->setFile(file, QStringLiteral("cpp"));
    (void)waitUntil([&] { return ms > 0; }, 120000);
    (void)waitUntil([&] { return view->isFullyHighlighted(); }, 120000);
    delete view;
    return ms;
}

struct DiffTimes {
    double firstScreen = 0; // setDiff to the first screen painted
    double whole = 0;       // setDiff to every row painted
};

DiffTimes timeDiff(DiffFileView *view, const QString &text, int round)
{
    QElapsedTimer t;
    t.start();
    DiffDocument d{"big.cpp", text + QStringLiteral("\n") + QString(round, QLatin1Char(' ')), false, false};
    view->setDiff(d, false);
    DiffTimes out;
    (void)waitUntil([&] { return view->isRendered(); }, 120000);
    out.firstScreen = double(t.nsecsElapsed()) / 1e6;
    (void)waitUntil([&] { return view->isComplete(); }, 120000);
    out.whole = double(t.nsecsElapsed()) / 1e6;
    return out;
}

// The page scrolled to the end of the diff, to the next frame drawn after it,
// timed by the page's own clock (rows far down are laid out only when they
// come near the screen).
double diffJumpToEnd(DiffFileView *view)
{
    QWebEnginePage *page = view->webView()->page();
    page->runJavaScript(QStringLiteral("window.benchToEnd = -1; const t0 = performance.now();"
                                       " window.scrollTo(0, document.documentElement.scrollHeight);"
                                       " requestAnimationFrame(() => setTimeout(() => {"
                                       " window.benchToEnd = performance.now() - t0; }, 0)); 0"));
    double ms = -1;
    (void)waitUntil(
        [&] {
            bool answered = false;
            page->runJavaScript(QStringLiteral("window.benchToEnd"), [&](const QVariant &v) {
                ms = v.toDouble();
                answered = true;
            });
            (void)waitUntil([&] { return answered; }, 10000);
            return ms >= 0;
        },
        60000);
    return ms;
}

void figure(const char *name, double ours, double ref)
{
    std::printf("figure: %s ours=%.1f ms ref=%.1f ms ratio=%.2f\n", name, ours, ref, ours / ref);
    std::fflush(stdout);
}

void goal(const char *what, double value, double limit)
{
    std::printf("goal: %s %.1f ms <= %.0f ms: %s\n", what, value, limit, value <= limit ? "met" : "NOT met");
    std::fflush(stdout);
}

// The longest time the event loop went without a turn: a 1 ms timer notes
// the gaps between its runs.
class StallProbe : public QObject {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longest = std::max(m_longest, double(m_clock.nsecsElapsed()) / 1e6);
            m_clock.restart();
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start(1);
    }
    double stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_longest = 0;
};

struct LargeOpen {
    double firstScreen = 0; // setFile to the first paint of text
    double complete = 0;    // setFile to the whole text in the editor
    double stall = 0;       // longest turn of the event loop meanwhile
    double toEnd = 0;       // a jump to the end, to its paint
    double repaintStall = 0; // longest turn while the window only repaints
};

// A large plain file opened in the code view (past the highlighting limit:
// read, numbered and shown plain), with the event loop watched throughout.
LargeOpen openLarge(const FetchedFile &file, QWidget *host)
{
    LargeOpen out;
    auto *view = new CodeTextView(host);
    view->resize(host->size());
    view->show();
    PaintSpy spy;
    view->textView()->viewport()->installEventFilter(&spy);
    // The paints counted when the text is handed to the editor: its first
    // screen is the next paint, which may come before this loop looks again.
    int atRender = -1;
    QObject::connect(view, &CodeTextView::rendered, view, [&] {
        if (atRender < 0)
            atRender = spy.paints;
    });
    StallProbe probe;
    QElapsedTimer t;
    probe.start();
    t.start();
    view->setFile(file, std::nullopt);
    (void)waitUntil([&] { return atRender >= 0 && spy.paints > atRender; }, 300000);
    out.firstScreen = double(t.nsecsElapsed()) / 1e6;
    (void)waitUntil([&] { return view->isComplete(); }, 300000);
    out.complete = double(t.nsecsElapsed()) / 1e6;
    out.stall = probe.stop();
    // What a paint alone costs in this window (a window with a web view
    // composes every paint through OpenGL, under Xvfb in software): the
    // viewport repainted ten times a second, nothing else done.
    {
        QTimer repaint;
        QObject::connect(&repaint, &QTimer::timeout, view, [view] { view->textView()->viewport()->update(); });
        repaint.start(100);
        probe.start();
        waitUntil([] { return false; }, 2000);
        out.repaintStall = probe.stop();
    }
    const int beforeEnd = spy.paints;
    t.restart();
    view->textView()->moveCursor(QTextCursor::End);
    (void)waitUntil([&] { return spy.paints > beforeEnd; }, 60000);
    out.toEnd = double(t.nsecsElapsed()) / 1e6;
    delete view;
    return out;
}

// The same text given to a plain QPlainTextEdit in one call, as the view did
// before: the event loop waits for all of it.
LargeOpen openLargePlain(const QString &text, QWidget *host)
{
    LargeOpen out;
    auto *edit = new QPlainTextEdit(host);
    edit->setReadOnly(true);
    edit->resize(host->size());
    edit->show();
    PaintSpy spy;
    edit->viewport()->installEventFilter(&spy);
    StallProbe probe;
    QElapsedTimer t;
    probe.start();
    t.start();
    QTimer::singleShot(0, edit, [edit, text, &out] {
        QElapsedTimer call;
        call.start();
        edit->setPlainText(text);
        out.stall = double(call.nsecsElapsed()) / 1e6;
    });
    (void)waitUntil([&] { return spy.paints > 0 && !edit->document()->isEmpty(); }, 300000);
    out.firstScreen = out.complete = double(t.nsecsElapsed()) / 1e6;
    out.stall = std::max(out.stall, probe.stop());
    delete edit;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QWidget host;
    host.resize(1200, 800);
    host.show();
    (void)QTest::qWaitForWindowExposed(&host);

    const QByteArray source = sourceOfSize(1048576);
    const QString path = dir.path() + "/big.cpp";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(source);
    f.close();
    const FetchedFile file{"/remote/big.cpp", path, source.size(), FileKind::text("cpp"), 0, std::nullopt};
    const QString text = QString::fromUtf8(source);

    timeCode(file, &host); // loads the highlighter
    double code = 1e18, plain = 1e18;
    for (int i = 0; i < 5; ++i) {
        plain = std::min(plain, timePlain(text, &host));
        FetchedFile again = file;
        again.localPath = dir.path() + QString("/big%1.cpp").arg(i);
        QFile::copy(path, again.localPath);
        code = std::min(code, timeCode(again, &host));
    }
    figure("code_view_1mb_first_highlighted_paint", code, plain);

    const QString diff = QString::fromUtf8(diffOfLines(5000));
    auto *diffView = new DiffFileView(UserDefaults::inMemory(), &host);
    diffView->resize(host.size());
    diffView->show();
    timeDiff(diffView, diff, 0); // loads the page
    double rendered = 1e18, whole = 1e18, plainDiff = 1e18;
    for (int i = 1; i <= 5; ++i) {
        plainDiff = std::min(plainDiff, timePlain(diff, &host));
        const DiffTimes times = timeDiff(diffView, diff, i);
        rendered = std::min(rendered, times.firstScreen);
        whole = std::min(whole, times.whole);
    }
    figure("diff_view_5000_lines_rendered", rendered, plainDiff);
    figure("diff_view_5000_lines_whole", whole, plainDiff);
    const double toEnd = diffJumpToEnd(diffView);
    // The same size of diff over many small files.
    const QString files = QString::fromUtf8(diffOfFiles(450));
    double filesRendered = 1e18, filesWhole = 1e18;
    for (int i = 1; i <= 3; ++i) {
        const DiffTimes times = timeDiff(diffView, files, i);
        filesRendered = std::min(filesRendered, times.firstScreen);
        filesWhole = std::min(filesWhole, times.whole);
    }
    std::printf("figure: diff_view_5000_lines_jump_to_end ours=%.1f ms\n", toEnd);
    std::printf("figure: diff_view_450_files_rendered ours=%.1f ms\n", filesRendered);
    std::printf("figure: diff_view_450_files_whole ours=%.1f ms\n", filesWhole);
    goal("diff_view_5000_lines_rendered", rendered, 1000);
    goal("diff_view_5000_lines_whole", whole, 1000);

    // The diff view leaves the screen as the file viewer's stack hides it when
    // another file is shown; the window has held a web view all the same.
    diffView->hide();

    // A large file, read and shown while the window keeps answering.
    const qint64 largeSize = qint64(argc > 1 ? std::atof(argv[1]) : 52.0) * 1048576;
    QByteArray large;
    large.reserve(largeSize + 200);
    for (int n = 0; large.size() < largeSize; ++n)
        large += "line " + QByteArray::number(n) + ": the quick brown fox jumps over the lazy dog, " +
                 QByteArray::number(n * 7919) + "\n";
    const QString largePath = dir.path() + "/large.log";
    QFile lf(largePath);
    lf.open(QIODevice::WriteOnly);
    lf.write(large);
    lf.close();
    const FetchedFile largeFile{"/remote/large.log", largePath, large.size(), FileKind::text(std::nullopt), 0,
                                std::nullopt};
    // The event loop's own longest stall in this process while nothing is
    // opened, over a few seconds: what the machine's load alone costs.
    double idleStall = 0;
    {
        StallProbe probe;
        probe.start();
        waitUntil([] { return false; }, 3000);
        idleStall = probe.stop();
    }
    const LargeOpen ours = openLarge(largeFile, &host);
    const LargeOpen ref = openLargePlain(QString::fromUtf8(large), &host);
    large.clear();
    std::printf("large file: %.0f MB\n", double(largeSize) / 1048576);
    figure("code_view_large_first_screen", ours.firstScreen, ref.firstScreen);
    figure("code_view_large_whole_text", ours.complete, ref.complete);
    figure("code_view_large_longest_stall", ours.stall, ref.stall);
    std::printf("figure: code_view_large_jump_to_end ours=%.1f ms\n", ours.toEnd);
    std::printf("figure: event_loop_longest_stall_idle_3s ours=%.1f ms\n", idleStall);
    std::printf("figure: event_loop_longest_stall_repaints_only_2s ours=%.1f ms\n", ours.repaintStall);
    goal("code_view_large_first_screen", ours.firstScreen, 1000);
    goal("code_view_large_longest_stall", ours.stall, 50);
    goal("code_view_large_jump_to_end", ours.toEnd, 50);
    return 0;
}

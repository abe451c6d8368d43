// Opening a file in the file viewer's views, beside a plain QPlainTextEdit
// in the same run: a 1 MB source file to its first highlighted paint in the
// code view, and a 5,000-line diff to rendered in the diff view. Warm: the
// highlighter and the diff page are loaded once before timing, as they are
// after the first file a user opens. Best of five, alternating.
// Run under a display: tests/support/run-under-xvfb.sh build/bench/files/bench_fileviews
#include "files/CodeTextView.h"
#include "files/DiffFileView.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

using namespace kestrow;
using namespace kestrow::files;

namespace {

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
    (void)QTest::qWaitFor([&] { return spy.paints > 0; }, 60000);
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
    PaintSpy spy;
    view->textView()->viewport()->installEventFilter(&spy);
    view->setFile(file, QStringLiteral("cpp"));
    (void)QTest::qWaitFor([&] { return view->isRendered(); }, 120000);
    const int before = spy.paints;
    (void)QTest::qWaitFor([&] { return spy.paints > before; }, 60000);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    (void)QTest::qWaitFor([&] { return view->isFullyHighlighted(); }, 120000);
    delete view;
    return ms;
}

double timeDiff(DiffFileView *view, const QString &text, int round)
{
    QElapsedTimer t;
    t.start();
    DiffDocument d{"big.cpp", text + QStringLiteral("\n") + QString(round, QLatin1Char(' ')), false, false};
    view->setDiff(d, false);
    (void)QTest::qWaitFor([&] { return view->isRendered(); }, 120000);
    return double(t.nsecsElapsed()) / 1e6;
}

void figure(const char *name, double ours, double ref)
{
    std::printf("figure: %s ours=%.1f ms ref=%.1f ms ratio=%.2f\n", name, ours, ref, ours / ref);
    std::fflush(stdout);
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
    double rendered = 1e18, plainDiff = 1e18;
    for (int i = 1; i <= 5; ++i) {
        plainDiff = std::min(plainDiff, timePlain(diff, &host));
        rendered = std::min(rendered, timeDiff(diffView, diff, i));
    }
    figure("diff_view_5000_lines_rendered", rendered, plainDiff);
    return 0;
}

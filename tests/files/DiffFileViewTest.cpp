// The diff view with a large diff on a display: it says the diff is shown
// only once the page has painted it, and what it finally shows is what
// diff2html draws for the same text.
#include "files/DiffFileView.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <tuple>

using namespace kestrow;
using namespace kestrow::files;

namespace {

QString diffOfLines(int lines)
{
    QString out = QStringLiteral("diff --git a/big.cpp b/big.cpp\nindex 1111111..2222222 100644\n--- a/big.cpp\n+++ b/big.cpp\n");
    for (int written = 4, start = 1; written < lines; written += 7, start += 10) {
        out += QStringLiteral("@@ -%1,6 +%1,6 @@\n int keep%1 = 1;\n int keep%2 = 2;\n-int old%1 = compute(1, 2);\n"
                              "+int changed%1 = compute(1, 3);\n int keep%3 = 3;\n int keep%4 = 4;\n")
                   .arg(start)
                   .arg(start + 1)
                   .arg(start + 2)
                   .arg(start + 3);
    }
    return out;
}

// The colours of the page as the view last received it: a blank page has one
// or two, a drawn diff (text, line numbers, row colours) hundreds.
int coloursOnScreen(QWebEngineView *view)
{
    const QImage shot = view->grab().toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            colours.insert(shot.pixel(x, y));
    return int(colours.size());
}

QVariant evaluate(QWebEnginePage *page, const QString &script)
{
    QVariant out;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &v) {
        out = v;
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    return out;
}

} // namespace

// Many small files: each file, not only each long table, is laid out only
// near the screen.
QString diffOfFiles(int files)
{
    QString out;
    for (int i = 0; i < files; ++i)
        out += QStringLiteral("diff --git a/f%1.cpp b/f%1.cpp\nindex 1111111..2222222 100644\n--- a/f%1.cpp\n+++ b/f%1.cpp\n"
                              "@@ -1,6 +1,6 @@\n int keep1 = 1;\n int keep2 = 2;\n-int old%1 = 1;\n+int changed%1 = 2;\n"
                              " int keep3 = 3;\n int keep4 = 4;\n")
                   .arg(i);
    return out;
}

TEST(DiffFileView, SaysALargeDiffIsShownOnlyOnceItIsOnScreenAndEndsAsDiff2HtmlDrawsIt)
{
    const struct {
        const char *name;
        QString text;
        int files;
        int rowsPerSide;
    } cases[] = {
        // 714 hunks of six rows.
        {"one long file", diffOfLines(5000), 1, 714 * 6},
        {"300 files", diffOfFiles(300), 300, 300 * 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DiffFileView view(UserDefaults::inMemory());
        view.resize(1000, 700);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

        view.setDiff(DiffDocument{QStringLiteral("big.cpp"), c.text, false, false}, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.isRendered(); }, 180000));
        ASSERT_FALSE(view.webView()->renderFailed());
        EXPECT_FALSE(view.loadingOverlay()->isVisible());
        // The loading cover is gone: the diff is there, give or take the trip
        // of one frame to the screen. (Told when the page's script had
        // returned, the page was still blank for the seconds its layout took.)
        QWebEngineView *web = view.webView()->view();
        QElapsedTimer sinceShown;
        sinceShown.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return coloursOnScreen(web) >= 50; }, 1000))
            << "the page stayed blank for " << sinceShown.elapsed() << " ms after the view said it was shown ("
            << coloursOnScreen(web) << " colours)";

        // Every row arrives, and the page holds diff2html's drawing of the
        // text: the same rows, in the same order, on the same side.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.isComplete(); }, 180000));
        const QVariant same = evaluate(
            view.webView()->page(),
            QStringLiteral(
                "(function(text, sideCount){ const t = document.createElement('div');"
                " new Diff2HtmlUI(t, text, { outputFormat: 'side-by-side', drawFileList: false, matching: 'none',"
                " highlight: false, colorScheme: scheme, fileContentToggle: false, synchronisedScroll: true }).draw();"
                " const sides = (root) => Array.from(root.querySelectorAll('.d2h-file-side-diff'))"
                "   .map((side) => Array.from(side.querySelectorAll('tr')).map((r) => r.outerHTML).join(''));"
                " const drawn = sides(t), shown = sides(document.getElementById('diff'));"
                " return drawn.length === sideCount && JSON.stringify(drawn) === JSON.stringify(shown)"
                " && document.querySelectorAll('#diff tr').length; })(%1, %2)")
                .arg(QString::fromUtf8(QJsonDocument(QJsonArray{c.text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1))
                .arg(2 * c.files));
        EXPECT_EQ(same.toInt(), 2 * c.rowsPerSide) << "rows in the page, or 0 when it differs from diff2html's drawing";
        // No line is longer than a side is wide, so no side scrolls sideways,
        // wherever it is.
        const QString sidesScroll = QStringLiteral(
            "Array.from(document.querySelectorAll('.d2h-file-side-diff'))"
            ".filter((s) => s.scrollWidth > s.clientWidth + 1).length");
        EXPECT_EQ(evaluate(view.webView()->page(), sidesScroll).toInt(), 0) << "sides that scroll sideways at the top";

        // The end of the diff is there to scroll to: its last row comes on
        // screen, drawn.
        evaluate(view.webView()->page(), QStringLiteral("window.scrollTo(0, document.documentElement.scrollHeight); 0"));
        const QString lastRow = QStringLiteral("(function(){ const rows = document.querySelectorAll('#diff tr');"
                                               " const r = rows[rows.length - 1].getBoundingClientRect();"
                                               " return [r.top, r.bottom, r.height, window.innerHeight]; })()");
        const auto lastRowOnScreen = [&] {
            const QVariantList r = evaluate(view.webView()->page(), lastRow).toList();
            return r.size() == 4 && r[2].toDouble() > 0 && r[0].toDouble() >= 0
                && r[1].toDouble() <= r[3].toDouble() + 1;
        };
        EXPECT_TRUE(QTest::qWaitFor(lastRowOnScreen, 10000))
            << "the last row's top, bottom, height and the window's height: "
            << QJsonDocument(QJsonArray::fromVariantList(evaluate(view.webView()->page(), lastRow).toList()))
                   .toJson(QJsonDocument::Compact)
                   .toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return coloursOnScreen(web) >= 50; }, 5000));
        EXPECT_EQ(evaluate(view.webView()->page(), sidesScroll).toInt(), 0) << "sides that scroll sideways at the end";
    }
}

// A long line in a large diff can be scrolled to its end on both sides, as
// in a small one: the rows' blocks are as wide as their longest line.
TEST(DiffFileView, ALongLineInALargeDiffScrollsToItsEnd)
{
    DiffFileView view(UserDefaults::inMemory());
    view.resize(1000, 700);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    const QString longLine = QStringLiteral("int wide = ") + QString(400, QLatin1Char('x')) + QStringLiteral("; // end");
    QString text = diffOfLines(3000);
    text += QStringLiteral("@@ -90001,2 +90001,2 @@\n int keep = 0;\n-%1\n+%1 + 1\n").arg(longLine);
    view.setDiff(DiffDocument{QStringLiteral("big.cpp"), text, false, false}, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isComplete(); }, 180000));

    // Each side's long line is brought into view and its side scrolled as far
    // right as it goes: the line's end is then inside the side's visible part.
    const QVariant reached = evaluate(
        view.webView()->page(),
        QStringLiteral("(function(){ const spans = Array.from(document.querySelectorAll('#diff .d2h-code-line-ctn'))"
                       "   .filter((s) => s.textContent.length > 400);"
                       " if (spans.length !== 2) return 'found ' + spans.length + ' long lines';"
                       " for (const span of spans) {"
                       "   span.scrollIntoView({ block: 'center' });"
                       "   const side = span.closest('.d2h-file-side-diff');"
                       "   side.scrollLeft = side.scrollWidth;"
                       "   const range = document.createRange(); range.selectNodeContents(span);"
                       "   const end = range.getBoundingClientRect().right, edge = side.getBoundingClientRect().right;"
                       "   if (end > edge + 1) return 'the line ends at ' + end + ', the side shows up to ' + edge;"
                       " }"
                       " return 'ok'; })()"));
    EXPECT_EQ(reached.toString().toStdString(), "ok");
}

// The layout choice is one of two, so a screen reader reads each button as a
// radio button with its selection, and a click moves the selection.
TEST(DiffFileView, ReadsItsLayoutChoiceAsRadioButtonsWithTheirSelection)
{
    DiffFileView view(UserDefaults::inMemory());
    view.resize(800, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *sideBySide = view.findChild<QAbstractButton *>(QStringLiteral("quorl.fileviewer.diffstyle.side-by-side"));
    auto *unified = view.findChild<QAbstractButton *>(QStringLiteral("quorl.fileviewer.diffstyle.line-by-line"));
    ASSERT_TRUE(sideBySide && unified);
    const auto read = [](QAbstractButton *b) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(b);
        EXPECT_NE(a, nullptr);
        return a ? std::tuple(a->role(), a->text(QAccessible::Name), bool(a->state().checked))
                 : std::tuple(QAccessible::NoRole, QString(), false);
    };
    unified->click();
    EXPECT_EQ(read(unified), std::tuple(QAccessible::RadioButton, QStringLiteral("Unified"), true));
    EXPECT_EQ(read(sideBySide), std::tuple(QAccessible::RadioButton, QStringLiteral("Side by side"), false));
    sideBySide->click();
    EXPECT_EQ(read(sideBySide), std::tuple(QAccessible::RadioButton, QStringLiteral("Side by side"), true));
    EXPECT_EQ(read(unified), std::tuple(QAccessible::RadioButton, QStringLiteral("Unified"), false));
}

// The PDF view: zoom and text selection over real documents written with
// Qt's PDF writer and read with Qt PDF. Pictures go to
// $KESTROW_SCREENSHOT_DIR when it is set.
#include "files/FindBar.h"
#include "files/PdfFileView.h"
#include "files/PdfPagesView.h"
#include "support/AsyncTest.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QClipboard>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::files;
using kestrow::test::waitUntil;

namespace {

struct PdfView : ::testing::Test {
    QTemporaryDir dir;
    QString path;
    PdfFileView file;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("words.pdf");
        {
            QPdfWriter pdf(path);
            pdf.setPageSize(QPageSize(QPageSize::A5));
            QPainter p(&pdf);
            QFont f = p.font();
            f.setPointSize(18);
            p.setFont(f);
            p.drawText(300, 600, "Alpha bravo charlie");
            p.drawText(300, 1400, "second line here");
            pdf.newPage();
            p.drawText(300, 600, "Delta echo foxtrot");
        }
        FetchedFile fetched;
        fetched.localPath = path;
        file.setFile(fetched);
        file.resize(600, 700);
        file.show();
        ASSERT_TRUE(file.document());
        ASSERT_EQ(file.document()->pageCount(), 2);
    }
    PdfPagesView *view() const { return file.pagesView(); }
    // Where the first letters of a page's text are drawn, in the viewport.
    QPointF textCorner(int page, bool end) const
    {
        const QPdfSelection all = file.document()->getAllText(page);
        QRectF box;
        for (const QPolygonF &shape : all.bounds())
            box |= shape.boundingRect();
        const QRectF r = view()->pageRectInView(page);
        const QPointF at = end ? box.bottomRight() - QPointF(1, 1) : box.topLeft() + QPointF(1, 1);
        return r.topLeft() + at * view()->scale();
    }
    void drag(QPointF from, QPointF to)
    {
        QWidget *v = view()->viewport();
        QMouseEvent press(QEvent::MouseButtonPress, from, v->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(v, &press);
        for (int i = 1; i <= 4; ++i) {
            const QPointF at = from + (to - from) * i / 4.0;
            QMouseEvent move(QEvent::MouseMove, at, v->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
            QCoreApplication::sendEvent(v, &move);
        }
        QMouseEvent release(QEvent::MouseButtonRelease, to, v->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
        QCoreApplication::sendEvent(v, &release);
    }
    void shoot(const char *name)
    {
        const QString shots = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            file.grab().save(QDir(shots).filePath(QStringLiteral("pdf-%1.png").arg(name)));
    }
};

TEST_F(PdfView, fitsTheWidthAndZoomsWithTheKeysAndTheWheel)
{
    const qreal fitted = view()->pageRectInView(0).width();
    EXPECT_NEAR(fitted, view()->viewport()->width() - 24, 2) << "the page fills the width";
    struct Step {
        const char *what;
        std::function<void()> act;
        qreal zoom;
    };
    const Step steps[] = {
        {"Ctrl+=", [&] { QTest::keyClick(view(), Qt::Key_Equal, Qt::ControlModifier); }, 1.25},
        {"Ctrl++", [&] { QTest::keyClick(view(), Qt::Key_Plus, Qt::ControlModifier); }, 1.5625},
        {"Ctrl+-", [&] { QTest::keyClick(view(), Qt::Key_Minus, Qt::ControlModifier); }, 1.25},
        {"Ctrl+wheel down",
         [&] {
             QWheelEvent wheel(QPointF(50, 50), view()->viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120),
                               Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
             QCoreApplication::sendEvent(view()->viewport(), &wheel);
         },
         1.0},
        {"Ctrl+-", [&] { QTest::keyClick(view(), Qt::Key_Minus, Qt::ControlModifier); }, 0.8},
        {"Ctrl+0", [&] { QTest::keyClick(view(), Qt::Key_0, Qt::ControlModifier); }, 1.0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_NEAR(view()->zoom(), s.zoom, 1e-6);
        EXPECT_NEAR(view()->pageRectInView(0).width(), fitted * s.zoom, 2);
    }
    // Wider than the view: it scrolls sideways too; and there are bounds.
    view()->setZoom(2.0);
    EXPECT_GT(view()->horizontalScrollBar()->maximum(), 0);
    shoot("zoomed");
    view()->setZoom(100);
    EXPECT_EQ(view()->zoom(), PdfPagesView::maximumZoom);
    view()->setZoom(0);
    EXPECT_EQ(view()->zoom(), PdfPagesView::minimumZoom);
}

TEST_F(PdfView, aDragSelectsTheTextItCrossesAlsoOverTwoPagesAndCopiesIt)
{
    const QImage before = view()->viewport()->grab().toImage();
    drag(textCorner(0, false), textCorner(0, false) + QPointF(view()->scale() * 90, 0));
    ASSERT_TRUE(view()->hasSelection());
    EXPECT_TRUE(view()->selectedText().startsWith("Alpha")) << view()->selectedText().toStdString();
    EXPECT_FALSE(view()->selectedText().contains("Delta"));
    // The selection is drawn over the words.
    const QImage after = view()->viewport()->grab().toImage();
    const QPoint inside = (textCorner(0, false) + QPointF(3, 3)).toPoint();
    EXPECT_NE(before.pixel(inside), after.pixel(inside));
    shoot("selected");

    // From the first page's words to the second page's.
    const int pageTwoTop = int(view()->pageRectInView(1).top());
    view()->verticalScrollBar()->setValue(std::max(0, pageTwoTop - view()->viewport()->height() / 2));
    drag(textCorner(0, false), textCorner(1, true));
    const QString both = view()->selectedText();
    EXPECT_TRUE(both.contains("second line")) << both.toStdString() << " from " << textCorner(0, false).y() << " to "
                                              << textCorner(1, true).y();
    EXPECT_TRUE(both.contains("Delta echo")) << both.toStdString();
    QTest::keyClick(view(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), both);

    // Ctrl+A takes everything; a click elsewhere drops it.
    QTest::keyClick(view(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(view()->selectedText().contains("Alpha bravo charlie"));
    EXPECT_TRUE(view()->selectedText().contains("Delta echo foxtrot"));
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(view()->hasSelection());
}

TEST_F(PdfView, theSameFileKeepsItsPlaceAndANonPdfShowsTheEmptySurface)
{
    view()->setZoom(2.0);
    view()->verticalScrollBar()->setValue(200);
    FetchedFile same;
    same.localPath = path;
    file.setFile(same);
    EXPECT_EQ(view()->verticalScrollBar()->value(), 200);
    EXPECT_EQ(view()->zoom(), 2.0);

    const QString junk = dir.filePath("junk.pdf");
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a pdf");
    f.close();
    FetchedFile bad;
    bad.localPath = junk;
    file.setFile(bad);
    EXPECT_FALSE(file.document());
    EXPECT_FALSE(view()->pageRectInView(0).isValid());
}

TEST_F(PdfView, homeAndEndGoToTheFirstAndLastPageWhichTheIndicatorNames)
{
    view()->setZoom(2.0);
    view()->setFocus();
    EXPECT_EQ(file.pageLabel()->text(), "Page 1 of 2");
    QTest::keyClick(view(), Qt::Key_End);
    EXPECT_EQ(view()->verticalScrollBar()->value(), view()->verticalScrollBar()->maximum());
    EXPECT_EQ(view()->currentPage(), 1);
    EXPECT_EQ(file.pageLabel()->text(), "Page 2 of 2");
    QTest::keyClick(view(), Qt::Key_Home);
    EXPECT_EQ(view()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(file.pageLabel()->text(), "Page 1 of 2");
}

TEST_F(PdfView, aDragReadsEachPagesWholeTextOnceNotOnEveryMove)
{
    const int pageTwoTop = int(view()->pageRectInView(1).top());
    view()->verticalScrollBar()->setValue(std::max(0, pageTwoTop - view()->viewport()->height() / 2));
    for (int round = 0; round < 3; ++round)
        drag(textCorner(0, false), textCorner(1, true));
    EXPECT_TRUE(view()->selectedText().contains("Delta echo"));
    EXPECT_LE(view()->textReads(), view()->pageCount());
}

TEST_F(PdfView, pagesAreDrawnInTilesRenderedOffTheWindowsThread)
{
    // At the largest zoom a page would be one picture of many megabytes.
    view()->setZoom(PdfPagesView::maximumZoom);
    (void)view()->viewport()->grab();
    EXPECT_GT(view()->tilesPending(), 0) << "the paint asked for tiles and did not wait for them";
    ASSERT_TRUE(waitUntil([&] { return view()->tilesPending() == 0 && view()->tilesCached() > 0; }));
    EXPECT_LE(view()->largestPicture().width(), PdfPagesView::kTile);
    EXPECT_LE(view()->largestPicture().height(), PdfPagesView::kTile);

    // The tiles together draw what one picture of the page shows.
    view()->setZoom(1.0);
    view()->verticalScrollBar()->setValue(0);
    (void)view()->viewport()->grab();
    ASSERT_TRUE(waitUntil([&] { return view()->tilesPending() == 0 && view()->tilesCached() > 0; }));
    const QImage shown = view()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect page = view()->pageRectInView(0).toRect() & view()->viewport()->rect();
    // The page's picture on white, as the view lays it.
    QImage whole(view()->pageRectInView(0).size().toSize(), QImage::Format_RGB32);
    whole.fill(Qt::white);
    QPainter(&whole).drawImage(0, 0, file.document()->render(0, whole.size()));
    int differing = 0, dark = 0;
    for (int y = page.top() + 1; y < page.bottom() - 1; y += 2)
        for (int x = page.left() + 1; x < page.right() - 1; x += 2) {
            const QPoint in = QPoint(x, y) - view()->pageRectInView(0).topLeft().toPoint();
            const QRgb expected = whole.pixel(std::clamp(in.x(), 0, whole.width() - 1), std::clamp(in.y(), 0, whole.height() - 1));
            dark += qGray(expected) < 128;
            // The page lies at a fraction of a pixel: a neighbour may match.
            int nearest = 255;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    nearest = std::min(nearest, std::abs(qGray(shown.pixel(x + dx, y + dy)) - qGray(expected)));
            differing += nearest > 96;
        }
    EXPECT_GT(dark, 50) << "the page has text to compare";
    EXPECT_LT(differing, dark / 10 + 5);
}

TEST_F(PdfView, findCountsTheMatchesGoesToThemAndHonoursTheCase)
{
    file.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&file));
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(file.findBar()->isVisible());
    file.findBar()->field()->setText("e");
    auto *count = file.findBar()->findChild<QLabel *>("quorl.fileviewer.find.count");
    ASSERT_TRUE(waitUntil([&] { return !view()->isSearching() && view()->matchCount() > 3; }));
    const qsizetype all = view()->matchCount();
    EXPECT_EQ(view()->currentMatch(), 0);
    EXPECT_EQ(count->text(), QStringLiteral("1 of %1").arg(all));

    file.findBar()->field()->setText("ECHO");
    ASSERT_TRUE(waitUntil([&] { return !view()->isSearching() && view()->matchCount() == 1; }));
    EXPECT_EQ(view()->currentPage(), 1) << "the view went to the match on the second page";
    EXPECT_EQ(file.pageLabel()->text(), "Page 2 of 2");
    EXPECT_EQ(count->text(), "1 of 1");
    file.findBar()->findChild<QCheckBox *>("quorl.fileviewer.find.case")->setChecked(true);
    ASSERT_TRUE(waitUntil([&] { return !view()->isSearching(); }));
    EXPECT_EQ(view()->matchCount(), 0);
    EXPECT_EQ(count->text(), "No matches");

    // Next and previous wrap around.
    file.findBar()->field()->setText("o");
    ASSERT_TRUE(waitUntil([&] { return !view()->isSearching() && view()->matchCount() >= 3; }));
    // The first match shown is the first from the page in view.
    const int n = int(view()->matchCount());
    ASSERT_TRUE(view()->currentMatch());
    const int from = *view()->currentMatch();
    QTest::keyClick(file.findBar()->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(view()->currentMatch(), (from + n - 1) % n);
    QTest::keyClick(file.findBar()->field(), Qt::Key_Return);
    EXPECT_EQ(view()->currentMatch(), from);
    for (int i = from; i < n; ++i)
        QTest::keyClick(file.findBar()->field(), Qt::Key_Return);
    EXPECT_EQ(view()->currentMatch(), 0) << "past the last match, back to the first";
    QTest::keyClick(file.findBar()->field(), Qt::Key_Escape);
    EXPECT_FALSE(file.findBar()->isVisible());
    EXPECT_EQ(view()->matchCount(), 0);
}

} // namespace

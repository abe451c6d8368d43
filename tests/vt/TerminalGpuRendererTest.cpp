#include "vt/TerminalView.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QOpenGLWidget>
#include <QTest>

using namespace kestrow;

namespace {

// What the view shows now, drawn afresh by the renderer it uses.
QImage drawn(TerminalView &view)
{
    view.viewport()->repaint();
    if (auto *gl = qobject_cast<QOpenGLWidget *>(view.viewport()))
        return gl->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The two renderers blend the edges of text a little differently (the GL
// engine's glyph textures are blended without the raster engine's gamma),
// so strokes of light text come out a shade thinner. Pixels are therefore
// compared cell by cell: the largest difference, in any channel, between
// the mean colours of the same cell in the two images. A glyph missing or
// drawn in another colour, a missing underline, selection or cursor change
// a cell's mean by far more than thinner strokes do.
int cellDifference(const QImage &a, const QImage &b, QSizeF cell)
{
    int largest = 0;
    const int cols = int(a.width() / cell.width()), rows = int(a.height() / cell.height());
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            const QRect r(QPoint(int(std::lround(col * cell.width())), int(std::lround(row * cell.height()))),
                          QPoint(int(std::lround((col + 1) * cell.width())) - 1,
                                 int(std::lround((row + 1) * cell.height())) - 1));
            long sum[2][3] = {};
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                    sum[0][0] += qRed(p), sum[0][1] += qGreen(p), sum[0][2] += qBlue(p);
                    sum[1][0] += qRed(q), sum[1][1] += qGreen(q), sum[1][2] += qBlue(q);
                }
            const long n = long(r.width()) * r.height();
            for (int c = 0; c < 3; ++c)
                largest = std::max(largest, int(std::abs(sum[0][c] - sum[1][c]) / n));
        }
    return largest;
}

// Levels of a cell's mean colour; a character drawn wrong is several times as many.
constexpr int Tolerance = 10;

// The same screen through both renderers: colours, renditions, wide and
// combining characters, drawn lines, the selection and the cursor.
TEST(TerminalGpuRenderer, DrawsTheScreenAsThePlainRendererDoes)
{
    TerminalView view;
    view.resize(640, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    view.setFocus();
    view.feed("\x1b[1mbold\x1b[m \x1b[3mitalic\x1b[m \x1b[4munder\x1b[m \x1b[4:3mcurly\x1b[m \x1b[9mstrike\x1b[m "
              "\x1b[2mdim\x1b[m \x1b[7mreverse\x1b[m\r\n"
              "\x1b[31mred \x1b[32mgreen \x1b[38;5;208morange \x1b[38;2;40;120;250mrgb \x1b[44;97mon blue\x1b[m\r\n"
              "wide \xe4\xb8\xad\xe6\x96\x87, combining e\xcc\x81 a\xcc\x8a\r\n"
              "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90 \xe2\x96\x80\xe2\x96\x84\xe2\x96\x88 \xe2\x96\x92\r\n"
              "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x98 $ ");
    const int64_t top = view.core()->screenTopIndex();
    view.setSelection(TerminalSelectionRange{top + 1, 4, top + 2, 6});
    const QImage plain = drawn(view);
    // The bound catches one character drawn wrong, or drawn in the wrong colour.
    view.feed("\x1b[5;7Hx");
    EXPECT_GT(cellDifference(plain, drawn(view), view.cellSize()), Tolerance) << "one character more";
    view.feed("\x1b[5;7H\x1b[31m#\x1b[m");
    const QImage redX = drawn(view);
    view.feed("\x1b[5;7H\x1b[33m#\x1b[m");
    EXPECT_GT(cellDifference(redX, drawn(view), view.cellSize()), Tolerance) << "another colour";
    view.feed("\x1b[5;7H\x1b[K");
    ASSERT_LE(cellDifference(plain, drawn(view), view.cellSize()), 0);

    ASSERT_TRUE(view.setGpuRendererEnabled(true));
    EXPECT_TRUE(view.usesGpuRenderer());
    ASSERT_TRUE(qobject_cast<QOpenGLWidget *>(view.viewport()));
    view.setFocus();
    const QImage gpu = drawn(view);
    ASSERT_EQ(gpu.size(), plain.size());
    EXPECT_LE(cellDifference(plain, gpu, view.cellSize()), Tolerance);

    // Changes after the switch are drawn, and back on the plain renderer too.
    view.feed("typed");
    const QImage typed = drawn(view);
    EXPECT_GT(cellDifference(gpu, typed, view.cellSize()), Tolerance);
    ASSERT_TRUE(view.setGpuRendererEnabled(false));
    EXPECT_FALSE(view.usesGpuRenderer());
    view.setFocus();
    EXPECT_LE(cellDifference(typed, drawn(view), view.cellSize()), Tolerance);
}

// On the X display fonts fall back character by character; an emoji
// sequence still comes out as the emoji font's one glyph, with either renderer.
TEST(TerminalGpuRenderer, DrawsAnEmojiSequenceAsOneGlyphWithEitherRenderer)
{
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
        GTEST_SKIP() << "needs the Noto Color Emoji font";
    TerminalView view;
    view.resize(320, 120);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // 👩‍💻, whose two parts side by side would take about four cells of ink.
    view.feed("\x1b[?25l\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb");
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU renderer" : "plain renderer");
        ASSERT_TRUE(view.setGpuRendererEnabled(gpu));
        const QImage image = drawn(view);
        const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
        int first = -1, last = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < int(view.cellSize().height()); ++y)
                if (image.pixel(x, y) != background) {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
        ASSERT_GE(first, 0);
        EXPECT_LT(last - first, 3 * view.cellSize().width());
    }
}

} // namespace

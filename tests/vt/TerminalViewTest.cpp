#include "vt/TerminalView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <QCoroTask>
#include <QThread>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace kestrow;

namespace {

class TerminalViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(640, 400);
        QObject::connect(&view, &TerminalView::dataToSend, [this](const QByteArray &b) { sent += b; });
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.setFocus();
    }

    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString &text = {})
    {
        QTest::keyClick(&view, Qt::Key(k), mods);
        (void)text;
    }

    void wheel(int angle)
    {
        const QPointF at(20, 20);
        QWheelEvent event(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &event);
    }

    TerminalView view;
    QByteArray sent;
};

struct KeyCase {
    int key;
    Qt::KeyboardModifiers mods;
    QByteArray expected;
};

TEST_F(TerminalViewTest, TurnsKeysIntoTheBytesOfTheCursorKeyMode)
{
    const KeyCase normal[] = {
        {Qt::Key_Return, Qt::NoModifier, "\r"},
        {Qt::Key_Up, Qt::NoModifier, "\x1b[A"},
        {Qt::Key_Left, Qt::NoModifier, "\x1b[D"},
        {Qt::Key_Tab, Qt::NoModifier, "\t"},
        {Qt::Key_Backspace, Qt::NoModifier, "\x7f"},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b"},
        {Qt::Key_C, Qt::ControlModifier, "\x03"},
        {Qt::Key_D, Qt::ControlModifier, "\x04"},
        {Qt::Key_A, Qt::NoModifier, "a"},
        {Qt::Key_X, Qt::AltModifier, "\x1bx"},
        {Qt::Key_F1, Qt::NoModifier, "\x1bOP"},
        {Qt::Key_Up, Qt::ControlModifier, "\x1b[1;5A"},
    };
    for (const auto &c : normal) {
        sent.clear();
        key(c.key, c.mods);
        EXPECT_EQ(sent, c.expected) << "key " << c.key;
    }
    view.feed("\x1b[?1h");
    sent.clear();
    key(Qt::Key_Up);
    key(Qt::Key_Right);
    EXPECT_EQ(sent, QByteArray("\x1bOA\x1bOC"));
}

TEST_F(TerminalViewTest, CopiesWithCtrlShiftCInsteadOfSendingIt)
{
    view.feed("hello world");
    const int64_t top = view.core()->screenTopIndex();
    view.setSelection(TerminalSelectionRange{top, 6, top, 11});
    sent.clear();
    key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "world");
}

TEST_F(TerminalViewTest, TypingEndsTheHighlightButCopyingAndModifierKeysDoNot)
{
    view.feed("hello world");
    const int64_t top = view.core()->screenTopIndex();
    view.setSelection(TerminalSelectionRange{top, 0, top, 5});
    key(Qt::Key_Shift, Qt::ShiftModifier);
    key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(view.selection());
    key(Qt::Key_A);
    EXPECT_FALSE(view.selection());
}

TEST_F(TerminalViewTest, PastesWithCtrlShiftVHonouringBracketedPaste)
{
    QGuiApplication::clipboard()->setText("echo one\necho two");
    sent.clear();
    key(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sent, QByteArray("echo one\recho two"));
    view.feed("\x1b[?2004h");
    sent.clear();
    key(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sent, QByteArray("\x1b[200~echo one\recho two\x1b[201~"));
}

TEST_F(TerminalViewTest, CoalescesAFloodOfOutputIntoFewRepaints)
{
    QTest::qWait(50);
    int paints = 0;
    QObject::connect(&view, &TerminalView::framePainted, [&] { ++paints; });
    for (int i = 0; i < 2000; ++i)
        view.feed("some output line " + QByteArray::number(i) + "\r\n");
    // The first line after the quiet spell is painted at once, as an echo
    // would be; the rest waits.
    EXPECT_EQ(paints, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints > 1; }, 2000));
    QTest::qWait(40);
    EXPECT_LE(paints, 3);
}

// An echo after a quiet spell is painted at once, before the event loop has
// another turn; what follows in the same turn is painted on the next turns,
// and continuous output still paints at most once a frame.
TEST_F(TerminalViewTest, PaintsOutputAfterAQuietSpellAtOnceAndAFloodAtMostOnceAFrame)
{
    QTest::qWait(50);
    int paints = 0;
    QObject::connect(&view, &TerminalView::framePainted, [&] { ++paints; });
    view.feed("a");
    EXPECT_EQ(paints, 1);
    view.feed("b");
    // Only events already due: nothing here waits for a timer to expire.
    for (int i = 0; i < 10 && paints == 1; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(paints, 2);
    EXPECT_EQ(view.core()->rowText(0).trimmed(), QStringLiteral("ab"));

    // The start of a flood is painted with the window's next paint, not in
    // the middle of the reader's work.
    QTest::qWait(50);
    paints = 0;
    view.feed(QByteArray(4096, 'x'));
    EXPECT_EQ(paints, 0);
    for (int i = 0; i < 10 && paints == 0; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(paints, 1);

    QTest::qWait(50);
    paints = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) {
        view.feed("more output\r\n");
        QCoreApplication::processEvents();
    }
    // Load only lowers the count: a frame is 16 ms.
    EXPECT_GE(paints, 1);
    EXPECT_LE(paints, clock.elapsed() / 16 + 2);
}

// A source's reader thread parses its output into the view: the view draws
// it once a frame, answers the program's queries on the main thread, and
// tells the text's readers once a frame.
TEST_F(TerminalViewTest, OutputParsedOnAReaderThreadIsDrawnOnceAFrameAndAnsweredOnTheMainThread)
{
    QTest::qWait(50);
    int paints = 0;
    int taken = 0;
    bool answeredElsewhere = false;
    QObject::connect(&view, &TerminalView::framePainted, [&] { ++paints; });
    QObject::connect(&view, &TerminalView::outputTaken, [&] { ++taken; });
    QObject::connect(&view, &TerminalView::dataToSend, [&] {
        if (QThread::currentThread() != view.thread())
            answeredElsewhere = true;
    });
    auto sink = view.outputSink();
    std::thread reader([sink] {
        for (int i = 0; i < 3000; ++i)
            sink("line " + QByteArray::number(i) + "\r\n");
        sink("\x1b[c");
    });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.contains("\x1b[?"); }, 30000));
    reader.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.core()->rowText(view.rows() - 2).trimmed() == u"line 2999"; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return taken > 0 && paints > 0; }, 30000));
    EXPECT_FALSE(answeredElsewhere);
    // Load only lowers the counts: a frame is 16 ms.
    EXPECT_LE(paints, clock.elapsed() / 16 + 3);
    EXPECT_LE(taken, clock.elapsed() / 16 + 3);
}

// Counts the calls posted to an object from other threads.
class PostedCalls : public QObject {
public:
    explicit PostedCalls(QObject *o) { o->installEventFilter(this); }
    int count = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
};

// A flood parsed on a reader thread wakes the window once a frame, however
// often the window's loop turns, not once a read.
TEST_F(TerminalViewTest, AFloodFromAReaderThreadWakesTheWindowOnceAFrame)
{
    QTest::qWait(50);
    PostedCalls posted(&view);
    auto sink = view.outputSink();
    std::atomic<bool> stop{false};
    std::thread reader([sink, &stop] {
        for (int i = 0; !stop.load(); ++i)
            sink("line " + QByteArray::number(i) + "\r\n");
    });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300)
        QCoreApplication::processEvents();
    stop.store(true);
    reader.join();
    // A frame is 16 ms; the window posts a few calls of its own besides
    // (a read a turn would be thousands). Load only lowers the count.
    EXPECT_LE(posted.count, 2 * (clock.elapsed() / 16) + 5);
}

// Output handed over on the main thread waits in a bounded queue: its reader
// is told to wait while the view's thread is behind, and goes on once there
// is room; nothing is lost or reordered.
TEST_F(TerminalViewTest, TakenOutputIsParsedInOrderAndItsReaderWaitsWhileTheQueueIsFull)
{
    QByteArray expected;
    bool full = false;
    {
        // The engine is held meanwhile, as a long paint holds it.
        const auto held = view.core();
        for (int i = 0; i < 40000 && !full; ++i) {
            const QByteArray line = "row " + QByteArray::number(i) + "\r\n";
            full = !view.takeOutput(line);
            expected = line;
        }
    }
    ASSERT_TRUE(full) << "the queue never filled";
    bool resumed = false;
    auto waitForRoom = [&]() -> QCoro::Task<void> {
        co_await view.outputRoom();
        resumed = true;
    };
    auto task = waitForRoom();
    ASSERT_TRUE(QTest::qWaitFor([&] { return resumed; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.core()->rowText(view.rows() - 2) + "\r\n" == QString::fromLatin1(expected); }, 30000));
    const auto core = view.core();
    for (int64_t i = core->firstLineIndex() + 1; i < core->screenTopIndex() + view.rows() - 2; ++i) {
        const auto before = core->lineText(i - 1);
        const auto line = core->lineText(i);
        ASSERT_TRUE(before && line);
        ASSERT_EQ(line->text.mid(4).toInt(), before->text.mid(4).toInt() + 1) << line->text.toStdString();
    }
}

// Collects the regions the viewport is asked to paint.
class PaintRegions : public QObject {
public:
    explicit PaintRegions(QWidget *w) { w->installEventFilter(this); }
    QRegion all;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            all += static_cast<QPaintEvent *>(e)->region();
        return false;
    }
};

// A typed character's echo changes a cell or two: only those are painted
// again (and flushed to the screen), not the whole line.
TEST_F(TerminalViewTest, RepaintsOnlyTheCellsAnEchoChanged)
{
    bool lineDrawn = false;
    const auto drawn = QObject::connect(&view, &TerminalView::framePainted, [&] { lineDrawn = true; });
    view.feed("\x1b[H\x1b[2J$ some command line that is long");
    ASSERT_TRUE(QTest::qWaitFor([&] { return lineDrawn; }, 5000));
    QObject::disconnect(drawn);
    PaintRegions painted(view.viewport());
    view.feed("x");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !painted.all.isEmpty(); }, 2000));
    const QRect r = painted.all.boundingRect();
    const qreal cell = view.cellSize().width();
    EXPECT_LE(r.width(), int(6 * cell) + 2) << "painted " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    EXPECT_LE(r.height(), int(view.cellSize().height()) + 2);
    // The new cell is among them.
    const int col = int(QByteArray("$ some command line that is long").size());
    EXPECT_TRUE(r.contains(QPoint(int((col + 0.5) * cell), int(view.cellSize().height() / 2))));
}

// The screen built up by paints of a few cells at a time is the screen a
// whole paint draws: nothing is left behind of an erased or overwritten
// character, a moved cursor or a wide character.
TEST_F(TerminalViewTest, PaintsOfChangedCellsLeaveTheScreenAsAWholePaintDrawsIt)
{
    struct Case {
        const char *name;
        QList<QByteArray> steps; // each fed after a quiet spell, so each is painted on its own
        int scrolledBack = 0;    // lines of scrollback in view above the screen while they come
    };
    const QList<Case> cases = {
        {"typing and backspace", {"$ ", "a", "b", "\b \b", "\b\x1b[K", "c"}},
        {"cursor moves", {"abc", "\x1b[2D", "\x1b[5C", "\x1b[2;4H", "x"}},
        {"wide characters", {"\xe4\xb8\xad", "\xe6\x96\x87", "\x1b[3D", "x", "\x1b[1Dy"}},
        {"combining mark on an earlier cell", {"e", "\xcc\x81", "f"}},
        {"insert and delete characters", {"abcdef", "\x1b[4D", "\x1b[2@", "\x1b[3P", "zz"}},
        {"renditions", {"\x1b[1mbold\x1b[m ", "\x1b[7mrev\x1b[m", "\x1b[3D\x1b[41m  \x1b[m", "\x1b[3mit\x1b[m"}},
        {"erase to the start and whole line", {"left middle right", "\x1b[6D\x1b[1K", "\x1b[2K", "again"}},
        {"typing while scrolled back", {"$ ", "a", "b", "\b \b", "c"}, 3},
    };
    const QRect area(view.viewport()->mapTo(&view, QPoint()), view.viewport()->size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        view.feed("\x1b[H\x1b[2J\x1b[m");
        if (c.scrolledBack) {
            view.feed("\x1b[" + QByteArray::number(view.rows()) + ";1H" + QByteArray(view.rows(), '\n') + "\x1b[H");
            view.scrollLines(c.scrolledBack);
            ASSERT_EQ(view.displayOffset(), view.core()->scrollbackCount() - c.scrolledBack);
        }
        for (const QByteArray &step : c.steps) {
            QTest::qWait(25);
            view.feed(step);
        }
        QTest::qWait(40);
        const QImage onScreen = view.screen()->grabWindow(view.winId()).toImage().copy(area).convertToFormat(
            QImage::Format_RGB32);
        const QImage whole = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(onScreen.size(), whole.size());
        EXPECT_TRUE(onScreen == whole);
        view.scrollToBottom();
    }
}

TEST_F(TerminalViewTest, ReportsItsSizeInCellsWhenResized)
{
    QSignalSpy spy(&view, &TerminalView::sizeChanged);
    view.resize(400, 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() > 0; }, 1000));
    const auto args = spy.takeLast();
    const QSizeF cell = view.cellSize();
    EXPECT_EQ(args.at(0).toInt(), int(view.viewport()->width() / cell.width()));
    EXPECT_EQ(args.at(1).toInt(), int(view.viewport()->height() / cell.height()));
    EXPECT_EQ(view.cols(), args.at(0).toInt());
    EXPECT_EQ(view.rows(), args.at(1).toInt());
}

// Programs size their screens by the column count: it may change only when
// the window does, not when the scrollback fills, empties or the alternate
// screen comes and goes.
TEST_F(TerminalViewTest, KeepsItsColumnCountWhetherOrNotThereIsScrollback)
{
    QSignalSpy spy(&view, &TerminalView::sizeChanged);
    const int cols = view.cols();
    const int rows = view.rows();
    QSignalSpy painted(&view, &TerminalView::framePainted);
    auto settle = [&] {
        painted.clear();
        view.viewport()->update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return painted.count() > 0; }, 5000));
        QCoreApplication::processEvents();
    };
    const QByteArray steps[] = {
        "",                                         // empty screen
        QByteArray("line\r\n").repeated(rows * 3),  // output scrolled into the scrollback
        "\x1b[?1049h",                               // full-screen program
        "\x1b[?1049l",
        "\x1b[H\x1b[2J\x1b[3J",                       // scrollback cleared
    };
    for (const QByteArray &step : steps) {
        SCOPED_TRACE(step.toStdString());
        view.feed(step);
        settle();
        EXPECT_EQ(view.cols(), cols);
        EXPECT_EQ(view.rows(), rows);
        EXPECT_EQ(spy.count(), 0);
    }
    // Resizing the window still resizes the grid.
    view.resize(view.width() - 5 * int(view.cellSize().width()), view.height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() > 0; }, 5000));
    EXPECT_EQ(view.cols(), cols - 5);
}

TEST_F(TerminalViewTest, WheelScrollsTheScrollbackAndTheViewStaysOnItsLinesAsOutputArrives)
{
    for (int i = 0; i < 200; ++i)
        view.feed("line " + QByteArray::number(i) + "\r\n");
    const int bottom = view.displayOffset();
    wheel(120);
    EXPECT_TRUE(view.isScrolledBack());
    EXPECT_EQ(view.displayOffset(), bottom - 3);
    const int64_t top = view.viewportTop();
    view.feed("more\r\nand more\r\n");
    QTest::qWait(40);
    EXPECT_EQ(view.viewportTop(), top);
    sent.clear();
    key(Qt::Key_A);
    EXPECT_FALSE(view.isScrolledBack());
    EXPECT_TRUE(sent.isEmpty() == false);
}

TEST_F(TerminalViewTest, WheelSendsArrowsOnTheAlternateScreenAndReportsWhenTheProgramAsks)
{
    view.feed("\x1b[?1049h");
    sent.clear();
    wheel(120);
    EXPECT_EQ(sent, QByteArray("\x1b[A\x1b[A\x1b[A"));
    view.feed("\x1b[?1000h\x1b[?1006h");
    sent.clear();
    wheel(-120);
    EXPECT_TRUE(sent.startsWith("\x1b[<65;")) << sent.toStdString();
    view.setMouseReportingEnabled(false);
    sent.clear();
    wheel(120);
    EXPECT_EQ(sent, QByteArray("\x1b[A\x1b[A\x1b[A"));
}

TEST_F(TerminalViewTest, ClicksGoToTheProgramOnlyWhileItAsksForThem)
{
    const QPoint at(int(view.cellSize().width() * 2.5), int(view.cellSize().height() * 1.5));
    view.feed("\x1b[?1000h\x1b[?1006h");
    sent.clear();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(sent, QByteArray("\x1b[<0;3;2M\x1b[<0;3;2m"));
    view.feed("\x1b[?1000l");
    sent.clear();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(TerminalViewTest, DraggingSelectsTextAcrossRows)
{
    view.feed("first row\r\nsecond row");
    const QSizeF cell = view.cellSize();
    const QPoint from(int(cell.width() * 6), int(cell.height() * 0.5));
    const QPoint to(int(cell.width() * 6), int(cell.height() * 1.5));
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), view.viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(view.selectedText(), "row\nsecond");
}

// Whether a pixel near `colour` is drawn in the cell band of row 0, columns
// [from, to), below the text's baseline (where underlines go).
bool drawsColourUnderRow(const QImage &image, QSizeF cell, int from, int to, QRgb colour)
{
    for (int y = int(cell.height() / 2); y < int(cell.height()); ++y)
        for (int x = int(from * cell.width()); x < int(to * cell.width()); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) < 40 && std::abs(qGreen(p) - qGreen(colour)) < 40
                && std::abs(qBlue(p) - qBlue(colour)) < 40)
                return true;
        }
    return false;
}

// The x of the tallest column of ink in row 0: where a "|" stands.
int barColumn(const QImage &image, QSizeF cell, QRgb background)
{
    int best = -1, bestCount = 0;
    for (int x = 0; x < image.width(); ++x) {
        int count = 0;
        for (int y = 0; y < int(cell.height()); ++y)
            count += image.pixel(x, y) != background;
        if (count > bestCount) {
            best = x;
            bestCount = count;
        }
    }
    return best;
}

TEST_F(TerminalViewTest, KeepsItsSelectionOnTheSameTextWhenLinesWrapAgain)
{
    view.feed("\x1b[H\x1b[2J" + QByteArray(view.cols() - 3, '.') + "needle");
    const int64_t top = view.core()->screenTopIndex();
    view.setSelection(TerminalSelectionRange{top, view.cols() - 3, top + 1, 3});
    ASSERT_EQ(view.selectedText(), "needle");
    const int width = view.width();
    view.resize(width / 2, view.height());
    EXPECT_EQ(view.selectedText(), "needle");
    view.resize(width + width / 2, view.height());
    EXPECT_EQ(view.selectedText(), "needle");
}

// What the drawing tests measure depends on the font: they draw with the one
// the test environment names, whatever the machine's monospace font is.
TEST_F(TerminalViewTest, DrawsWithTheFontTheTestEnvironmentNames)
{
    EXPECT_EQ(QFontInfo(view.terminalFont()).family(), "DejaVu Sans Mono");
}

// Glyphs that advance by more or less than a cell (from a fallback font, or
// with a combining mark) must not carry the rest of their run off the grid.
TEST_F(TerminalViewTest, DrawsEveryGlyphInItsOwnCell)
{
    struct Case {
        const char *text; // ends with "|" in column `barCol`
        int barCol;
    };
    const Case cases[] = {
        {"Z\xcc\xb7" "a\xcc\xb7|", 2},                 // U+0337 combining short solidus
        {"\xd4\xa4\xd4\xa4\xd4\xa4\xd4\xa4|", 4},       // U+0524, only in a fallback font
        {"x\xe1\xba\x9e" "y\xe1\xba\x9e" "z|", 5},       // U+1E9E, likewise
        {"\x1b[1m\xd4\xa4\xd4\xa4|", 2},                // bold
        {"e\xcc\x81\xe4\xb8\xad\xd4\xa4|", 4},          // a cluster, a wide character, a fallback glyph
    };
    const QRgb background = view.colors().background;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        view.feed(QByteArray("\x1b[?25l\x1b[H\x1b[2J\x1b[m") + c.text);
        const QImage drawn = view.viewport()->grab().toImage();
        view.feed(QByteArray("\x1b[H\x1b[2J\x1b[m") + QByteArray(c.barCol, ' ') + "|");
        const QImage reference = view.viewport()->grab().toImage();
        const int expected = barColumn(reference, view.cellSize(), background);
        ASSERT_GE(expected, 0);
        EXPECT_EQ(barColumn(drawn, view.cellSize(), background), expected);
    }
}

// Text drawn as glyphs at their cells (no shaping each frame) comes out as
// the same text shaped and drawn in one go, in every style and across runs
// that mix such glyphs with others.
TEST_F(TerminalViewTest, DrawsARunOfTextAsTheFontShapesIt)
{
    struct Case {
        const char *text;
        bool bold, italic;
    };
    const Case cases[] = {
        {"The quick brown fox, 0123456789 !@#$%^&*()_+-=[]{};':\",./<>?\\|`~", false, false},
        {"-> => != === <= fi fl ffi www /* */ && || ++", false, false},
        {"caf\xc3\xa9 na\xc3\xafve \xc2\xa9 \xc2\xbd \xc3\x9f \xc3\xb1 \xc3\xbf \xc3\x86\xc3\x98\xc3\x85", false, false},
        {"bold text, 42 \xc3\xa9", true, false},
        {"italic text, 42 \xc3\xa9", false, true},
        {"bold italic, 42 \xc3\xa9", true, true},
        {"\xce\xb1\xce\xb2\xce\xb3 abc \xd0\x96\xd0\xb8 def", false, false},
    };
    const QRgb background = view.colors().background;
    const QSizeF cell = view.cellSize();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QByteArray out = "\x1b[?25l\x1b[H\x1b[2J\x1b[m";
        if (c.bold)
            out += "\x1b[1m";
        if (c.italic)
            out += "\x1b[3m";
        view.feed(out + c.text);
        const QString text = QString::fromUtf8(c.text);
        const QRect row(0, 0, int(std::ceil(text.size() * cell.width())), int(cell.height()));
        const QImage drawn = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(row);

        QFont font = view.terminalFont();
        font.setKerning(false);
        font.setBold(c.bold);
        font.setItalic(c.italic);
        QImage reference(row.size(), QImage::Format_RGB32);
        reference.fill(background);
        {
            QPainter painter(&reference);
            painter.setFont(font);
            painter.setPen(QColor::fromRgb(view.colors().foreground));
            painter.drawText(QPointF(0, QFontMetricsF(font).ascent()), text);
        }
        EXPECT_EQ(drawn, reference);
    }
}

// A line scrolled back into view is drawn as it was drawn on the screen,
// whatever form the scrollback keeps it in.
TEST_F(TerminalViewTest, DrawsScrolledBackLinesAsTheyWereDrawnOnTheScreen)
{
    const QByteArray lines = "\x1b[?25l\x1b[H\x1b[2Jplain ascii, trailing blanks   \r\n"
                             "\x1b[41mred background    \x1b[m\r\n"
                             "caf\xc3\xa9 \xc2\xbd a\x1b[5Cgap\r\n"
                             "\x1b[1;4;58;5;196mbold, underlined in red\x1b[m\r\n"
                             "wide \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x98\x80 \xe2\x82\xac\r\n"
                             "\x1b[31mred\x1b[m, \x1b[7mreversed\x1b[m and \x1b[44m  \x1b[m blue\r\n";
    view.feed(lines);
    const QImage onScreen = view.viewport()->grab().toImage();
    // Every row scrolls off, then the view goes back to them.
    view.feed("\x1b[" + QByteArray::number(view.rows()) + ";1H" + QByteArray(view.rows(), '\n'));
    ASSERT_EQ(view.core()->scrollbackCount(), view.rows());
    view.scrollLines(view.rows());
    ASSERT_EQ(view.viewportTop(), view.core()->firstLineIndex());
    EXPECT_EQ(view.viewport()->grab().toImage(), onScreen);
}

TEST_F(TerminalViewTest, DrawsTheUnderlineInItsOwnColour)
{
    const QByteArray forms[] = {"\x1b[4;58;2;255;0;0m", "\x1b[4;58:2::255:0:0m", "\x1b[4;58;5;196m",
                                "\x1b[4:3;58:5:196m"};
    const QRgb red = qRgb(255, 0, 0);
    for (const QByteArray &form : forms) {
        SCOPED_TRACE(form.toStdString());
        view.feed("\x1b[H\x1b[2J" + form + "XXXX\x1b[m    \x1b[4mYYYY\x1b[m");
        // grab() paints what the core holds now.
        const QImage image = view.viewport()->grab().toImage();
        EXPECT_TRUE(drawsColourUnderRow(image, view.cellSize(), 0, 4, red));
        // The text keeps its own colour, and an underline without a colour of
        // its own takes the text's.
        EXPECT_FALSE(drawsColourUnderRow(image, view.cellSize(), 8, 12, red));
        EXPECT_TRUE(drawsColourUnderRow(image, view.cellSize(), 8, 12, view.colors().foreground));
        EXPECT_FALSE(view.core()->attributes(view.core()->cell(0, 0).attr).has(TerminalAttributes::Blink));
    }
}

// Box-drawing characters and blocks are drawn by the terminal, edge to
// edge: the borders of full-screen programs run on without a gap from cell
// to cell and from row to row.
TEST_F(TerminalViewTest, DrawsBoxDrawingAndBlocksEdgeToEdge)
{
    const QRgb background = view.colors().background;
    const QSizeF cell = view.cellSize();
    const int cellW = int(std::lround(cell.width())), cellH = int(std::lround(cell.height()));
    auto grab = [&](const QByteArray &text) {
        view.feed("\x1b[?25l\x1b[H\x1b[2J\x1b[m" + text);
        return view.viewport()->grab().toImage();
    };
    auto inked = [&](const QImage &image, int x, int y) { return image.pixel(x, y) != background; };

    // │ on three rows, ┃ and ║ too: every pixel row has ink in the column.
    for (const QByteArray &bar : {QByteArray("\xe2\x94\x82"), QByteArray("\xe2\x94\x83"), QByteArray("\xe2\x95\x91"),
                                  QByteArray("\xe2\x94\x9c"), QByteArray("\xe2\x95\xab")}) {
        SCOPED_TRACE(bar.toStdString());
        const QImage image = grab(bar + "\r\n" + bar + "\r\n" + bar);
        for (int y = 0; y < 3 * cellH; ++y) {
            bool any = false;
            for (int x = 0; x < cellW && !any; ++x)
                any = inked(image, x, y);
            ASSERT_TRUE(any) << "no ink in pixel row " << y;
        }
    }
    // ─ ━ ═ ┼ between two spaces: ink in the first and the last pixel column
    // of its cell, on the same pixel row, and none outside the cell.
    for (const QByteArray &line : {QByteArray("\xe2\x94\x80"), QByteArray("\xe2\x94\x81"), QByteArray("\xe2\x95\x90"),
                                   QByteArray("\xe2\x94\xbc")}) {
        SCOPED_TRACE(line.toStdString());
        const QImage image = grab(" " + line + " ");
        const int left = int(std::lround(cell.width())), right = int(std::lround(2 * cell.width())) - 1;
        bool through = false;
        for (int y = 0; y < cellH; ++y)
            through = through || (inked(image, left, y) && inked(image, right, y));
        EXPECT_TRUE(through);
        for (int y = 0; y < cellH; ++y) {
            EXPECT_FALSE(inked(image, left - 1, y)) << y;
            EXPECT_FALSE(inked(image, right + 1, y)) << y;
        }
    }
    // ┌─┐ over └─┘: the corners meet the lines; the top row's ink runs
    // unbroken from the corner's stroke to the other corner's.
    {
        const QImage image = grab("\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\r\n\xe2\x94\x94\xe2\x94\x80\xe2\x94\x98");
        int row = -1;
        for (int y = 0; y < cellH && row < 0; ++y)
            if (inked(image, int(std::lround(1.5 * cell.width())), y))
                row = y;
        ASSERT_GE(row, 0);
        int first = -1, last = -1;
        for (int x = 0; x < 3 * cellW; ++x)
            if (inked(image, x, row)) {
                if (first < 0)
                    first = x;
                last = x;
            }
        for (int x = first; x <= last; ++x)
            EXPECT_TRUE(inked(image, x, row)) << x;
        EXPECT_LT(first, cellW);
        EXPECT_GE(last, 2 * int(std::lround(cell.width())));
    }
    // ▀ fills exactly the top half, █ the whole cell, ▐ the right half.
    {
        const QImage image = grab("\xe2\x96\x80 \xe2\x96\x88 \xe2\x96\x90");
        const int half = int(std::lround(cell.height() / 2));
        auto cellX = [&](int col) { return int(std::lround(col * cell.width())); };
        for (int y = 0; y < cellH; ++y) {
            for (int x = cellX(0); x < cellX(1); ++x)
                ASSERT_EQ(inked(image, x, y), y < half) << x << "," << y;
            for (int x = cellX(2); x < cellX(3); ++x)
                ASSERT_TRUE(inked(image, x, y)) << x << "," << y;
            const int mid = cellX(4) + int(std::lround((cellX(5) - cellX(4)) / 2.0));
            for (int x = cellX(4); x < cellX(5); ++x)
                ASSERT_EQ(inked(image, x, y), x >= mid) << x << "," << y;
        }
    }
    // The Powerline arrowhead fills its cell's left edge from top to bottom.
    {
        const QImage image = grab("\xee\x82\xb0");
        for (int y = 0; y < cellH; ++y)
            EXPECT_TRUE(inked(image, 0, y)) << y;
    }
}

// SGR 4:4 and 4:5 draw dots and dashes: the underline's row has gaps, where
// a single underline is unbroken.
TEST_F(TerminalViewTest, DrawsDottedAndDashedUnderlinesWithGaps)
{
    const QRgb background = view.colors().background;
    const int from = 0, to = int(8 * view.cellSize().width());
    auto inkedIn = [&](const QImage &image, int y) {
        int n = 0;
        for (int x = from; x < to; ++x)
            n += image.pixel(x, y) != background;
        return n;
    };
    view.feed("\x1b[?25l\x1b[H\x1b[2J\x1b[4m        \x1b[m");
    const QImage single = view.viewport()->grab().toImage();
    int row = -1;
    for (int y = 0; y < int(view.cellSize().height()); ++y)
        if (inkedIn(single, y) == to - from)
            row = y;
    ASSERT_GE(row, 0) << "no single underline";
    for (const QByteArray &form : {QByteArray("\x1b[4:4m"), QByteArray("\x1b[4:5m")}) {
        SCOPED_TRACE(form.toStdString());
        view.feed("\x1b[H\x1b[2J" + form + "        \x1b[m");
        const QImage image = view.viewport()->grab().toImage();
        const int ink = inkedIn(image, row);
        EXPECT_GT(ink, (to - from) / 4);
        EXPECT_LT(ink, (to - from) * 3 / 4);
    }
}

// An emoji sequence the font has one glyph for is drawn as that glyph, in
// the cells the engine gave the sequence.
TEST_F(TerminalViewTest, DrawsAnEmojiSequenceAsTheFontsOneGlyph)
{
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
        GTEST_SKIP() << "needs the Noto Color Emoji font";
    const QRgb background = view.colors().background;
    const QSizeF cell = view.cellSize();
    // The columns with ink in row 0, first and last.
    auto inkSpan = [&](const QByteArray &text) {
        view.feed("\x1b[?25l\x1b[H\x1b[2J\x1b[m" + text);
        const QImage image = view.viewport()->grab().toImage();
        int first = -1, last = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < int(cell.height()); ++y)
                if (image.pixel(x, y) != background) {
                    if (first < 0)
                        first = x;
                    last = x;
                    break;
                }
        return std::pair{first, last};
    };
    auto hasColour = [&](const QByteArray &text, auto test) {
        view.feed("\x1b[?25l\x1b[H\x1b[2J\x1b[m" + text);
        const QImage image = view.viewport()->grab().toImage();
        for (int x = 0; x < int(4 * cell.width()); ++x)
            for (int y = 0; y < int(cell.height()); ++y)
                if (test(image.pixel(x, y)))
                    return true;
        return false;
    };
    // 👩‍💻: the woman and the laptop side by side would take about four
    // cells of ink; the one glyph about two, within the four the engine gave.
    const QByteArray technologist = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";
    const auto [first, last] = inkSpan(technologist);
    ASSERT_GE(first, 0);
    EXPECT_LT(last - first, 3 * cell.width());
    EXPECT_GE(first, 0);
    EXPECT_LT(last, 4 * cell.width() + 1);
    const auto apart = inkSpan("\xf0\x9f\x91\xa9\xf0\x9f\x92\xbb");
    EXPECT_GT(apart.second - apart.first, 3 * cell.width());
    // 🇩🇪 is a flag, with its gold stripe, not the letters D and E.
    auto gold = [](QRgb p) { return qRed(p) > 200 && qGreen(p) > 150 && qBlue(p) < 90; };
    EXPECT_TRUE(hasColour("\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", gold));
    EXPECT_FALSE(hasColour("\xf0\x9f\x87\xa9 \xf0\x9f\x87\xaa", gold));
}

} // namespace

// The window's shortcuts and the shell share the keyboard: keys the terminal
// owns reach the program even when the window binds them; the window's own
// combinations fire their action and send nothing.
TEST_F(TerminalViewTest, KeepsTheShellsKeysAndLeavesTheWindowsShortcutsToTheWindow)
{
    struct Case {
        QKeySequence keys;
        int key;
        Qt::KeyboardModifiers mods;
        bool terminalOwns;
    };
    const Case cases[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Q), Qt::Key_Q, Qt::ControlModifier, true},
        {QKeySequence(Qt::CTRL | Qt::Key_W), Qt::Key_W, Qt::ControlModifier, true},
        {QKeySequence(Qt::CTRL | Qt::Key_D), Qt::Key_D, Qt::ControlModifier, true},
        {QKeySequence(Qt::CTRL | Qt::Key_R), Qt::Key_R, Qt::ControlModifier, true},
        {QKeySequence(Qt::CTRL | Qt::Key_Comma), Qt::Key_Comma, Qt::ControlModifier, true},
        {QKeySequence(Qt::ALT | Qt::Key_B), Qt::Key_B, Qt::AltModifier, true},
        {QKeySequence(Qt::SHIFT | Qt::Key_PageUp), Qt::Key_PageUp, Qt::ShiftModifier, true},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, true},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, false},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier, false},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return), Qt::Key_Return,
         Qt::ControlModifier | Qt::ShiftModifier, false},
        {QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_D), Qt::Key_D,
         Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, false},
        {QKeySequence(Qt::ALT | Qt::Key_1), Qt::Key_1, Qt::AltModifier, false},
        {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_9), Qt::Key_9, Qt::ControlModifier | Qt::AltModifier, false},
        {QKeySequence(Qt::ALT | Qt::Key_Left), Qt::Key_Left, Qt::AltModifier, false},
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), Qt::Key_PageDown, Qt::ControlModifier, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys.toString().toStdString());
        QAction action(&view);
        action.setShortcut(c.keys);
        view.addAction(&action);
        int fired = 0;
        QObject::connect(&action, &QAction::triggered, [&fired] { ++fired; });
        sent.clear();
        QTest::keyClick(&view, Qt::Key(c.key), c.mods);
        view.removeAction(&action);
        EXPECT_EQ(fired, c.terminalOwns ? 0 : 1);
        if (c.terminalOwns && c.key != Qt::Key_C && c.key != Qt::Key_PageUp) {
            EXPECT_FALSE(sent.isEmpty());
        }
        if (!c.terminalOwns) {
            EXPECT_TRUE(sent.isEmpty());
        }
    }
}

// What the window's menu bar shows works with the focus in a terminal: its
// items' shortcuts while they can run, its menus' mnemonics and F10; a key
// of a menu item that cannot run now still reaches the program.
TEST(TerminalViewInWindow, LeavesTheKeysItsWindowsMenusShowToTheMenus)
{
    QMainWindow window;
    auto *view = new TerminalView;
    window.setCentralWidget(view);
    QByteArray sent;
    QObject::connect(view, &TerminalView::dataToSend, [&sent](const QByteArray &b) { sent += b; });
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("&File"));
    QMenu *go = window.menuBar()->addMenu(QStringLiteral("&Go"));
    QAction *settings = file->addAction(QStringLiteral("Settings…"));
    settings->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    QAction *quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    QMenu *sub = go->addMenu(QStringLiteral("More"));
    QAction *nested = sub->addAction(QStringLiteral("Nested"));
    nested->setShortcut(QKeySequence(QStringLiteral("Ctrl+E")));
    QAction *off = go->addAction(QStringLiteral("Off"));
    off->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    off->setEnabled(false);
    QAction *hidden = go->addAction(QStringLiteral("Hidden"));
    hidden->setShortcut(QKeySequence(QStringLiteral("Ctrl+T")));
    hidden->setVisible(false);
    window.resize(640, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->setFocus();

    // Shortcut events that reach an action or the menu bar, counted and kept
    // from running (a menu would open and wait).
    struct Counter : QObject {
        int shortcuts = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() != QEvent::Shortcut)
                return false;
            ++shortcuts;
            return true;
        }
    };
    Counter onSettings, onQuit, onNested, onBar;
    settings->installEventFilter(&onSettings);
    quit->installEventFilter(&onQuit);
    nested->installEventFilter(&onNested);
    window.menuBar()->installEventFilter(&onBar);

    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        Counter *taker; // null: the program gets the key
    };
    const Case cases[] = {
        {Qt::Key_Comma, Qt::ControlModifier, &onSettings},
        {Qt::Key_Q, Qt::ControlModifier, &onQuit},
        {Qt::Key_E, Qt::ControlModifier, &onNested},
        {Qt::Key_F, Qt::AltModifier, &onBar},
        {Qt::Key_G, Qt::AltModifier, &onBar},
        {Qt::Key_R, Qt::ControlModifier, nullptr}, // its item is off
        {Qt::Key_T, Qt::ControlModifier, nullptr}, // its item is hidden
        {Qt::Key_B, Qt::AltModifier, nullptr},     // no menu's mnemonic
        {Qt::Key_W, Qt::ControlModifier, nullptr}, // bound nowhere
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QKeySequence(QKeyCombination(c.mods, Qt::Key(c.key))).toString().toStdString());
        sent.clear();
        const int before = c.taker ? c.taker->shortcuts : 0;
        QTest::keyClick(view, Qt::Key(c.key), c.mods);
        if (c.taker) {
            EXPECT_EQ(c.taker->shortcuts, before + 1);
            EXPECT_TRUE(sent.isEmpty());
        } else {
            EXPECT_FALSE(sent.isEmpty());
        }
    }
    // F10 is the menu bar's: it reaches the window's action that opens it,
    // not the program.
    QAction openMenus;
    openMenus.setShortcut(QKeySequence(Qt::Key_F10));
    window.addAction(&openMenus);
    Counter onF10;
    openMenus.installEventFilter(&onF10);
    sent.clear();
    QTest::keyClick(view, Qt::Key_F10);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(onF10.shortcuts, 1);
}

namespace {

// Tab and Shift+Tab belong to the program in the terminal; Ctrl+Tab and
// Ctrl+Shift+Tab leave it for the window's other controls, so that a person
// on the keyboard alone is never held in a terminal.
TEST(TerminalViewInWindow, CtrlTabLeavesTheTerminalWhileTabStaysWithTheProgram)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *before = new QPushButton(QStringLiteral("Before"));
    auto *view = new TerminalView;
    auto *after = new QPushButton(QStringLiteral("After"));
    layout->addWidget(before);
    layout->addWidget(view);
    layout->addWidget(after);
    QByteArray sent;
    QObject::connect(view, &TerminalView::dataToSend, [&sent](const QByteArray &b) { sent += b; });
    window.resize(640, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }));

    QTest::keyClick(view, Qt::Key_Tab);
    QTest::keyClick(view, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(sent, QByteArray("\t\x1b[Z"));

    sent.clear();
    QTest::keyClick(view, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_TRUE(after->hasFocus());
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(before->hasFocus());
    EXPECT_TRUE(sent.isEmpty()) << sent.toStdString();
}

} // namespace

// One selection across every open terminal, driven by real mouse and key
// events on a real X display: the clipboard, the X11 primary selection and
// the middle-click paste.
#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "support/AsyncTest.h"
#include "terminal/TerminalSelectionController.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QStyleHints>
#include <QTest>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::waitUntil;

struct OpenTerminal {
    explicit OpenTerminal(AppSettings &settings) : stack(new SSHTerminalView(&session, settings))
    {
        view = stack->terminalView();
        QObject::connect(view, &TerminalView::dataToSend, [this](const QByteArray &b) { sent += b; });
    }
    TerminalSelectionController &controller() const { return *view->selectionController(); }
    QWidget *viewport() const { return view->viewport(); }
    // Just inside the left edge of a cell.
    QPoint cell(int col, int row) const
    {
        const QSizeF size = view->cellSize();
        return QPointF(col * size.width() + 1, (row + 0.5) * size.height()).toPoint();
    }
    void dragSelect(QPoint from, QPoint to) const
    {
        QTest::mousePress(viewport(), Qt::LeftButton, {}, from);
        QTest::mouseMove(viewport(), to);
        QTest::mouseRelease(viewport(), Qt::LeftButton, {}, to);
    }
    // Feeds output as the session does: the selection catches up on a later turn.
    void output(const QByteArray &bytes) const
    {
        view->feed(bytes);
        controller().scheduleSourceDidChange();
        QCoreApplication::processEvents();
    }

    SSHSession session;
    SSHTerminalView *stack;
    RendererAwareTerminalView *view = nullptr;
    QByteArray sent;
};

class TerminalSelectionAcrossViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto *layout = new QHBoxLayout(&window);
        layout->addWidget(left.stack);
        layout->addWidget(right.stack);
        window.resize(1200, 400);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QGuiApplication::clipboard()->supportsSelection());
    }
    // With KESTROW_SCREENSHOT_DIR set, a picture of both terminals once painted.
    void screenshot(const char *name)
    {
        const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        int painted = 0;
        const auto connection = QObject::connect(left.view, &TerminalView::framePainted, [&] { ++painted; });
        left.view->viewport()->update();
        waitUntil([&] { return painted > 0; });
        QObject::disconnect(connection);
        window.grab().save(QDir(dir).filePath(QString::fromLatin1(name)));
    }
    // Clicks that follow each other are not taken for a double click.
    static void pauseBetweenClicks() { QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50); }

    AppSettings settings{UserDefaults::inMemory()};
    QWidget window;
    OpenTerminal left{settings};
    OpenTerminal right{settings};
};

TEST_F(TerminalSelectionAcrossViewsTest, SelectingInOneTerminalClearsTheOther)
{
    left.output("left side text");
    right.output("right side text");
    left.dragSelect(left.cell(0, 0), left.cell(4, 0));
    ASSERT_EQ(left.controller().selectedText(), QStringLiteral("left"));
    ASSERT_TRUE(left.view->selection());

    right.dragSelect(right.cell(6, 0), right.cell(10, 0));
    EXPECT_EQ(right.controller().selectedText(), QStringLiteral("side"));
    EXPECT_FALSE(left.controller().selection);
    EXPECT_FALSE(left.view->selection());
    EXPECT_TRUE(right.view->selection());
    // The primary selection holds the latest one.
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("side"));
}

TEST_F(TerminalSelectionAcrossViewsTest, DoubleClickingAWordAcrossASoftWrapCopiesItWhole)
{
    const int cols = left.view->cols();
    ASSERT_GT(cols, 20);
    // The word starts five columns before the right edge and wraps.
    left.output("\x1b[" + QByteArray::number(cols - 4) + "Gwrapped-word rest");
    const int64_t top = left.view->viewportTop();
    ASSERT_TRUE(left.view->core()->line(top)->wrapsToNext);

    // As the display delivers a double click: press, release, double click, release.
    QTest::mouseClick(left.viewport(), Qt::LeftButton, {}, left.cell(cols - 3, 0));
    QTest::mouseDClick(left.viewport(), Qt::LeftButton, {}, left.cell(cols - 3, 0));
    QTest::mouseRelease(left.viewport(), Qt::LeftButton, {}, left.cell(cols - 3, 0));
    EXPECT_EQ(left.controller().selectedText(), QStringLiteral("wrapped-word"));
    EXPECT_EQ(left.view->selection(), (TerminalSelectionRange{top, cols - 5, top + 1, 7}));
    screenshot("selection-across-soft-wrap.png");

    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    left.view->setFocus();
    QTest::keyClick(left.view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), QStringLiteral("wrapped-word"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("wrapped-word"));
    EXPECT_TRUE(left.sent.isEmpty());

    // A triple click takes the whole logical line.
    pauseBetweenClicks();
    QTest::mouseClick(left.viewport(), Qt::LeftButton, {}, left.cell(2, 1));
    QTest::mouseDClick(left.viewport(), Qt::LeftButton, {}, left.cell(2, 1));
    QTest::mouseRelease(left.viewport(), Qt::LeftButton, {}, left.cell(2, 1));
    QTest::mouseClick(left.viewport(), Qt::LeftButton, {}, left.cell(2, 1));
    EXPECT_EQ(left.controller().selectedText(), QString(cols - 5, QLatin1Char(' ')) + QStringLiteral("wrapped-word rest"));
}

TEST_F(TerminalSelectionAcrossViewsTest, AMiddleClickPastesThePrimarySelectionUnlessTheProgramTakesTheMouse)
{
    left.output("copy this please");
    left.dragSelect(left.cell(5, 0), left.cell(9, 0));
    ASSERT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("this"));

    QTest::mouseClick(right.viewport(), Qt::MiddleButton, {}, right.cell(1, 1));
    EXPECT_EQ(right.sent, QByteArray("this"));

    // Bracketed when the program asks for it.
    pauseBetweenClicks();
    right.sent.clear();
    right.output("\x1b[?2004h");
    QTest::mouseClick(right.viewport(), Qt::MiddleButton, {}, right.cell(1, 1));
    EXPECT_EQ(right.sent, QByteArray("\x1b[200~this\x1b[201~"));

    // A program that reports the mouse gets the click instead.
    pauseBetweenClicks();
    right.sent.clear();
    right.session.setMouseReporting(true);
    right.output("\x1b[?1000h");
    QTest::mouseClick(right.viewport(), Qt::MiddleButton, {}, right.cell(1, 1));
    EXPECT_TRUE(right.sent.startsWith("\x1b[M")) << right.sent.toStdString();
    EXPECT_FALSE(right.sent.contains("this"));
}

TEST_F(TerminalSelectionAcrossViewsTest, TypingEndsTheSelectionOrAnAlternateScreenDoes)
{
    left.output("some words here");
    left.dragSelect(left.cell(0, 0), left.cell(4, 0));
    ASSERT_TRUE(left.controller().hasSelection());
    left.view->setFocus();
    ASSERT_TRUE(waitUntil([&] { return left.view->hasFocus(); }));
    QTest::keyClick(left.view, Qt::Key_X);
    EXPECT_EQ(left.sent, QByteArray("x"));
    EXPECT_FALSE(left.controller().selection);
    EXPECT_FALSE(left.view->selection());

    left.dragSelect(left.cell(5, 0), left.cell(10, 0));
    ASSERT_TRUE(left.controller().hasSelection());
    left.output("\x1b[?1049h");
    EXPECT_FALSE(left.controller().selection);
}

} // namespace
} // namespace kestrow

// The terminal view stack without a shell: mouse routing, the context menu,
// keyboard wishes and the inset margin (the renderer setting has a file of its own).
#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "ssh/views/TerminalInsetContainer.h"
#include "terminal/TerminalSelectionController.h"
#include "support/AsyncTest.h"

#include <QLineEdit>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::waitUntil;

class TerminalViewStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(800, 400);
        auto *layout = new QVBoxLayout(&window);
        stack = new SSHTerminalView(&session, settings);
        other = new QLineEdit;
        other->setObjectName("other");
        layout->addWidget(stack);
        layout->addWidget(other);
        terminal = stack->terminalView();
        QObject::connect(terminal, &TerminalView::dataToSend, [this](const QByteArray &b) { sent += b; });
        terminal->onUserTap = [this] { ++taps; };
    }
    void show()
    {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
    }
    // Just inside the left edge of a cell: a selection end lands before it.
    QPoint cellCentre(int row, int col) const
    {
        const QSizeF cell = terminal->cellSize();
        return QPointF(col * cell.width() + 1, (row + 0.5) * cell.height()).toPoint();
    }
    TerminalSelectionController &controller() { return *terminal->selectionController(); }

    AppSettings settings{UserDefaults::inMemory()};
    SSHSession session;
    QWidget window;
    SSHTerminalView *stack = nullptr;
    QLineEdit *other = nullptr;
    RendererAwareTerminalView *terminal = nullptr;
    QByteArray sent;
    int taps = 0;
};

TEST_F(TerminalViewStackTest, ClicksSelectUnlessTheProgramReportsTheMouseOrCtrlIsHeld)
{
    show();
    terminal->feed("hello world\r\nsecond line\r\n");
    QWidget *viewport = terminal->viewport();

    // Mouse tracking off: a plain click starts the application's selection.
    QTest::mousePress(viewport, Qt::LeftButton, {}, cellCentre(0, 0));
    QTest::mouseMove(viewport, cellCentre(0, 4));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, cellCentre(0, 4));
    EXPECT_EQ(controller().selectedText(), QStringLiteral("hell"));
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(sent.isEmpty());

    // The program asks for mouse reports and the session passes them on.
    session.setMouseReporting(true);
    EXPECT_TRUE(terminal->mouseModeEnabled);
    terminal->feed("\033[?1000h");
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cellCentre(1, 2));
    EXPECT_TRUE(sent.startsWith("\033[M")) << sent.toStdString();
    EXPECT_EQ(controller().selectedText(), QStringLiteral("hell"));

    // With tracking off again, Ctrl still takes the engine's own path.
    terminal->feed("\033[?1000l");
    sent.clear();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, cellCentre(1, 2));
    EXPECT_EQ(controller().selectedText(), QStringLiteral("hell"));
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(TerminalViewStackTest, DoubleAndTripleClicksSelectAWordAndALineAndShiftExtends)
{
    show();
    terminal->feed("alpha beta gamma\r\n");
    QWidget *viewport = terminal->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cellCentre(0, 7));
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, cellCentre(0, 7));
    EXPECT_EQ(controller().selectedText(), QStringLiteral("beta"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cellCentre(0, 7));
    EXPECT_EQ(controller().selectedText(), QStringLiteral("alpha beta gamma"));
    EXPECT_GE(taps, 3);

    // Shift with no selection starts a new one instead of extending.
    controller().clear();
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, cellCentre(0, 2));
    EXPECT_FALSE(controller().hasSelection());
    QTest::mousePress(viewport, Qt::LeftButton, {}, cellCentre(0, 0));
    QTest::mouseMove(viewport, cellCentre(0, 2));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, cellCentre(0, 2));
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, cellCentre(0, 9));
    EXPECT_EQ(controller().selectedText(), QStringLiteral("alpha bet"));
}

TEST_F(TerminalViewStackTest, TheContextMenuCopiesOnlyWithASelectionAndNeverSelectsAll)
{
    show();
    terminal->feed("copy me\r\n");
    std::unique_ptr<QMenu> menu(terminal->makeContextMenu());
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Copy"));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(terminal->validateAction("selectAll:"));

    QString copied;
    controller().writePasteboard = [&](const QString &text) { copied = text; };
    QWidget *viewport = terminal->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, cellCentre(0, 0));
    QTest::mouseMove(viewport, cellCentre(0, 4));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, cellCentre(0, 4));
    menu.reset(terminal->makeContextMenu());
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(terminal->validateAction("selectAll:"));
    menu->actions()[0]->trigger();
    EXPECT_EQ(copied, QStringLiteral("copy"));
    copied.clear();
    QTest::keyClick(terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(copied, QStringLiteral("copy"));
}

TEST_F(TerminalViewStackTest, TheComposerTakesTheKeyboardAndAReleasedKeyboardStaysWithAnotherControl)
{
    show();
    stack->setWantsKeyboard(true);
    ASSERT_TRUE(waitUntil([&] { return terminal->isFirstResponder(); }));

    // Composing: the terminal lets go and refuses it even when wanted.
    stack->setComposing(true);
    EXPECT_FALSE(terminal->isFirstResponder());
    stack->setWantsKeyboard(true);
    EXPECT_FALSE(terminal->isFirstResponder());
    stack->setComposing(false);
    EXPECT_TRUE(waitUntil([&] { return terminal->isFirstResponder(); }));

    // Not wanted: given up on the first update only.
    stack->setWantsKeyboard(false);
    EXPECT_FALSE(terminal->isFirstResponder());
    other->setFocus();
    ASSERT_TRUE(waitUntil([&] { return other->hasFocus(); }));
    terminal->setFocus();
    stack->setWantsKeyboard(false);
    EXPECT_TRUE(terminal->isFirstResponder());
}

TEST_F(TerminalViewStackTest, TheMarginShowsTheTerminalsBackground)
{
    show();
    TerminalInsetContainer *container = stack->container();
    ASSERT_EQ(container->marginColor(), QColor(terminal->colors().background));
    const QImage image = container->grab().toImage();
    EXPECT_EQ(image.pixelColor(2, image.height() / 2).rgb(), QColor(terminal->colors().background).rgb());
    EXPECT_EQ(terminal->geometry().left(), 8);
    EXPECT_EQ(container->width() - terminal->geometry().right() - 1, 4);

    TerminalInsetContainer empty;
    EXPECT_FALSE(empty.marginColor());
}

TEST_F(TerminalViewStackTest, TheSessionFeedsTheViewAndTypedKeysReachItsInput)
{
    EXPECT_EQ(session.terminalView(), terminal);
    show();
    // Without a shell the keys go nowhere, quietly.
    QTest::keyClicks(terminal, "ls");
    EXPECT_EQ(sent, QByteArray("ls"));
    EXPECT_EQ(session.outQueue(), nullptr);
}

} // namespace
} // namespace kestrow

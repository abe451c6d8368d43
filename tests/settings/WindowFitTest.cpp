// Windows open inside the screen's free area at 1366×768, under a window
// manager that frames them: a window larger than the screen shrinks to it,
// one asked past an edge moves in, a dialog opens over its parent, and so do
// the application's own windows.
#include "platform/WindowFit.h"
#include "settings/AboutWindow.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

using namespace kestrow;

namespace {

// Once the window manager has framed the window: its frame, title bar and
// all, lies inside the screen's free area.
::testing::AssertionResult opensInside(QWidget *w)
{
    w->show();
    if (!QTest::qWaitForWindowExposed(w))
        return ::testing::AssertionFailure() << "never shown";
    const QRect area = w->screen()->availableGeometry();
    // Framed, and inside: the window may be put right once its real frame
    // is known, in a blink.
    (void)QTest::qWaitFor([w, area] { return w->frameGeometry() != w->geometry() && area.contains(w->frameGeometry()); },
                          5000);
    const QRect frame = w->frameGeometry();
    if (area.contains(frame))
        return ::testing::AssertionSuccess();
    const auto text = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3×%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    return ::testing::AssertionFailure() << "frame " << text(frame) << " is not inside " << text(area);
}

class WindowFitTest : public ::testing::Test {
protected:
    void SetUp() override { WindowFit::install(); }
};

} // namespace

TEST_F(WindowFitTest, TheTestScreenIsASmallLaptopsScreen)
{
    EXPECT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1366, 768));
}

TEST_F(WindowFitTest, AWindowLargerThanTheScreenShrinksIntoItsFreeArea)
{
    QWidget w;
    w.setMinimumSize(1500, 900);
    w.resize(2000, 1200);
    EXPECT_TRUE(opensInside(&w));
    EXPECT_LE(w.minimumHeight(), w.height());
}

TEST_F(WindowFitTest, AWindowAskedPastTheEdgeMovesIn)
{
    QWidget w;
    w.resize(600, 620);
    w.move(1100, 500);
    EXPECT_TRUE(opensInside(&w));
}

TEST_F(WindowFitTest, ADialogOpensOverItsParentInsideTheScreen)
{
    QWidget parent;
    parent.resize(900, 600);
    ASSERT_TRUE(opensInside(&parent));
    QDialog sheet(&parent);
    sheet.resize(520, 900);
    EXPECT_TRUE(opensInside(&sheet));
    EXPECT_LE(std::abs(sheet.frameGeometry().center().x() - parent.frameGeometry().center().x()), 2);
}

TEST_F(WindowFitTest, TheAboutWindowOpensInsideTheScreen)
{
    AboutWindow about(nullptr, QStringLiteral(KESTROW_CREDITS_ROOT));
    EXPECT_TRUE(opensInside(&about));
}

// The terminal view as assistive technology sees it, through Qt's own
// accessibility API on a real X display with a real accessibility bus: one
// terminal object whose text is the screen, and new output announced as
// inserted text.
#include "vt/TerminalView.h"

#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

using namespace kestrow;
using namespace kestrow::test;

namespace {

struct Heard {
    QAccessible::Event type;
    int position = -1;
    QString text;
};

QList<Heard> g_heard;

// Takes the events before the platform's bridge sends them to the screen
// reader, and keeps what a screen reader would hear.
void listen(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::TextInserted) {
        auto *insert = static_cast<QAccessibleTextInsertEvent *>(event);
        g_heard.append({event->type(), insert->changePosition(), insert->textInserted()});
    } else if (event->type() == QAccessible::TextCaretMoved) {
        g_heard.append({event->type(), static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition(), {}});
    }
}

class TerminalAccessibility : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.resize(640, 400);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 60000));
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view, 60000));
        view.setFocus();
        iface = QAccessible::queryAccessibleInterface(&view);
        ASSERT_NE(iface, nullptr);
        text = iface->textInterface();
        ASSERT_NE(text, nullptr);
        // The platform's bridge turns accessibility on once it has joined
        // the accessibility bus (run-with-atspi.sh provides one).
        ASSERT_TRUE(waitUntil([] { return QAccessible::isActive(); }, std::chrono::seconds(60)));
        // Installed once the bridge is up, which sets up its own delivery.
        g_heard.clear();
        previous = QAccessible::installUpdateHandler(listen);
    }
    void TearDown() override { QAccessible::installUpdateHandler(previous); }

    QString screenText() const { return text->text(0, text->characterCount()); }
    QStringList inserted() const
    {
        QStringList out;
        for (const Heard &h : g_heard) {
            if (h.type == QAccessible::TextInserted)
                out.append(h.text);
        }
        return out;
    }
    // Output is announced at the next frame; this waits for what is heard.
    bool feedAndHear(const QByteArray &bytes)
    {
        const qsizetype before = inserted().size();
        view.feed(bytes);
        return waitUntil([&] { return inserted().size() > before; }, std::chrono::seconds(60));
    }

    QAccessible::UpdateHandler previous = nullptr;
    TerminalView view;
    QAccessibleInterface *iface = nullptr;
    QAccessibleTextInterface *text = nullptr;
};

} // namespace

TEST_F(TerminalAccessibility, IsOneTerminalObjectRatherThanTheScrollAreasParts)
{
    EXPECT_EQ(iface->role(), QAccessible::Terminal);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Terminal"));
    EXPECT_EQ(iface->childCount(), 0);
    EXPECT_TRUE(iface->state().focusable);
    EXPECT_TRUE(iface->state().multiLine);
}

TEST_F(TerminalAccessibility, ReadsTheLinesOnScreenWithTheCaretWhereTheCursorIs)
{
    ASSERT_TRUE(feedAndHear("first line\r\nsecond   \r\n$ "));
    const QString expected = QStringLiteral("first line\nsecond\n$ ");
    ASSERT_TRUE(screenText().startsWith(expected)) << screenText().left(40).toStdString();
    // Every row of the screen is a line; the empty ones are empty.
    EXPECT_EQ(screenText(), expected + QString(view.rows() - 3, QLatin1Char('\n')));
    EXPECT_EQ(text->cursorPosition(), int(expected.size()));
    // The words a screen reader asks for come from the same text.
    int start = -1, end = -1;
    EXPECT_EQ(text->textAtOffset(2, QAccessible::WordBoundary, &start, &end), QStringLiteral("first"));
    EXPECT_EQ(text->textAtOffset(12, QAccessible::LineBoundary, &start, &end).trimmed(), QStringLiteral("second"));
    // Offsets and places on screen agree.
    const QRect second = text->characterRect(11);
    EXPECT_NEAR(second.width(), view.cellSize().width(), 1.0);
    EXPECT_NEAR(second.height(), view.cellSize().height(), 1.0);
    EXPECT_EQ(text->offsetAtPoint(second.center()), 11);
}

TEST_F(TerminalAccessibility, AnnouncesNewOutputLinesAsInsertedText)
{
    ASSERT_TRUE(feedAndHear("hello\r\nworld\r\n"));
    ASSERT_EQ(inserted(), QStringList{QStringLiteral("hello\nworld\n")});
    EXPECT_EQ(g_heard.first().position, 0);
    g_heard.clear();

    ASSERT_TRUE(feedAndHear("more\r\n"));
    ASSERT_EQ(inserted(), QStringList{QStringLiteral("more\n")});
    EXPECT_EQ(g_heard.first().position, int(QStringLiteral("hello\nworld\n").size()));
    // The caret follows the cursor of the focused terminal.
    EXPECT_EQ(g_heard.last().type, QAccessible::TextCaretMoved);
    EXPECT_EQ(g_heard.last().position, text->cursorPosition());
}

TEST_F(TerminalAccessibility, StaysQuietWhileAFullScreenProgramRedrawsAndWhenALineIsRewritten)
{
    // What a full-screen program draws is not read out as it comes; the line
    // after it is, also when it comes with the return to the main screen.
    view.feed("\x1b[?1049h\x1b[Hmenu of a full-screen program");
    ASSERT_TRUE(waitUntil([&] { return view.core()->isAlternateScreen() && !g_heard.isEmpty(); },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(feedAndHear("\x1b[?1049lafter\r\n"));
    EXPECT_EQ(inserted(), QStringList{QStringLiteral("after\n")});
    g_heard.clear();
    // A progress line redrawn in place would only flood the reader.
    view.feed("50%\r");
    view.feed("75%\r");
    ASSERT_TRUE(feedAndHear("done\r\n"));
    EXPECT_EQ(inserted(), QStringList{QStringLiteral("done\n")});
}

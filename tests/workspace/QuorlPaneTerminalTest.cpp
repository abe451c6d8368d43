// A pane terminal bound to a real pane stream of the quorl stand-in: real
// shells in real PTYs, the stand-in logging every message the stream sends.
#include "PaneTestSupport.h"

#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "quorl/QuorlClient.h"
#include "quorl/QuorlPaneStream.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalDelegate.h"
#include "terminal/TerminalSelectionController.h"
#include "workspace/QuorlPaneTerminal.h"
#include "workspace/PaneOverlays.h"
#include "workspace/QuorlPaneView.h"
#include "workspace/QuorlTerminalStore.h"

#include "support/AsyncTest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QJsonObject>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <limits>

using namespace kestrow;
using kestrow::test::ManualStartTimer;
using kestrow::test::ProcessQuorlLink;
using kestrow::test::QuorlStandIn;
using kestrow::test::waitUntil;

namespace {

struct PaneTerminal : ::testing::Test {
    QuorlStandIn standIn;
    std::shared_ptr<QuorlLink> link;
    AppSettings settings{UserDefaults::inMemory()};
    std::shared_ptr<ManualStartTimer::State> fallback;

    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        link = std::make_shared<ProcessQuorlLink>(standIn.environment(), standIn.home());
        standIn.seedOneWorkspace();
        ASSERT_TRUE(standIn.startServer());
    }

    std::unique_ptr<QuorlPaneStream> makeStream(const QString &pane = "p1")
    {
        const QuorlClient c(link);
        auto stream = std::make_unique<QuorlPaneStream>(
            pane, link, 80, 24, [c, pane](int cols, int rows) { return c.paneStreamCommand(pane, cols, rows); });
        stream->setResizeDebounce(std::chrono::milliseconds(20));
        return stream;
    }
    std::unique_ptr<QuorlPaneTerminal> makeTerminal(QuorlPaneStream *stream)
    {
        auto timer = std::make_unique<ManualStartTimer>();
        fallback = timer->state;
        return std::make_unique<QuorlPaneTerminal>(stream, settings, std::move(timer));
    }

    QList<QJsonObject> received(const QString &type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &line : standIn.streamLog())
            if (line.value("message").toObject().value("type").toString() == type)
                out.append(line.value("message").toObject());
        return out;
    }
    // Stream commands the stand-in has run (one per start).
    int streamStarts() const
    {
        int n = 0;
        for (const QStringList &argv : standIn.argvLog())
            if (argv.join(' ').contains("p1"))
                ++n;
        return n;
    }
    static QString screenText(const QuorlPaneTerminal &t)
    {
        // Starts with a line break so every row, the first too, follows one.
        QString all = "\n";
        for (int row = 0; row < t.view()->rows(); ++row)
        {
            QString text = t.view()->core()->rowText(row);
            while (text.endsWith(' '))
                text.chop(1);
            all += text + '\n';
        }
        return all;
    }
    static QJsonObject scrollLine(const char *direction, int lines)
    {
        return QJsonObject{{"type", "terminal.scroll"}, {"direction", direction}, {"lines", lines}};
    }
};

TEST_F(PaneTerminal, sizesBelowTwentyByFourAreIgnoredAndTwentyByFourStartsTheStream)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    ASSERT_EQ(fallback->pending, std::chrono::milliseconds(1500)) << "the fallback waits 1.5 s";

    terminal->delegate()->sizeChanged(19, 40);
    terminal->delegate()->sizeChanged(80, 3);
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(stream->cols(), 80);
    EXPECT_EQ(stream->rows(), 24);

    terminal->delegate()->sizeChanged(20, 4);
    EXPECT_TRUE(stream->isRunning());
    EXPECT_EQ(stream->cols(), 20);
    EXPECT_EQ(stream->rows(), 4);
    ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));

    // The fallback then finds the stream running and does nothing.
    ManualStartTimer::fire(fallback);
    EXPECT_EQ(streamStarts(), 1);

    // A later size goes to the running stream as one resize.
    terminal->delegate()->sizeChanged(100, 30);
    terminal->delegate()->sizeChanged(10, 2);
    ASSERT_TRUE(waitUntil([&] { return !received("terminal.resize").isEmpty(); }));
    EXPECT_EQ(received("terminal.resize").constLast(),
              (QJsonObject{{"type", "terminal.resize"}, {"cols", 100}, {"rows", 30}}));
    EXPECT_EQ(streamStarts(), 1);
}

TEST_F(PaneTerminal, aPaneThatNeverGetsASizeStartsWhenTheFallbackEndsAndShowsTheShell)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    EXPECT_FALSE(stream->isRunning());
    ManualStartTimer::fire(fallback);
    EXPECT_TRUE(stream->isRunning());
    EXPECT_EQ(stream->cols(), 80) << "at the size the stream was created with";
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\n$"); })) << screenText(*terminal).toStdString();
}

TEST_F(PaneTerminal, aHiddenSessionsPaneStartsNoStreamUntilItsSessionShows)
{
    // Hidden before any size: the fallback is withdrawn, and neither it nor a
    // size report starts the stream.
    {
        auto stream = makeStream();
        auto terminal = makeTerminal(stream.get());
        terminal->setSessionVisible(false);
        EXPECT_FALSE(fallback->pending.has_value());
        terminal->delegate()->sizeChanged(90, 30);
        ManualStartTimer::fire(fallback);
        EXPECT_FALSE(stream->isRunning());

        // Shown: it starts at the size it was given while hidden.
        terminal->setSessionVisible(true);
        EXPECT_TRUE(stream->isRunning());
        EXPECT_EQ(stream->cols(), 90);
        EXPECT_EQ(stream->rows(), 30);
    }
    // Shown without ever having had a size: the fallback waits its 1.5 s again.
    {
        auto stream = makeStream();
        auto terminal = makeTerminal(stream.get());
        terminal->setSessionVisible(false);
        terminal->setSessionVisible(true);
        EXPECT_FALSE(stream->isRunning());
        ASSERT_EQ(fallback->pending, std::chrono::milliseconds(1500));
        ManualStartTimer::fire(fallback);
        EXPECT_TRUE(stream->isRunning());

        // Hiding a running stream's session leaves it running; sizes still reach it.
        terminal->setSessionVisible(false);
        EXPECT_TRUE(stream->isRunning());
        ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));
        terminal->delegate()->sizeChanged(100, 30);
        ASSERT_TRUE(waitUntil([&] { return !received("terminal.resize").isEmpty(); }));
    }
}

TEST_F(PaneTerminal, anotherClientTakingThePaneShowsTheNoticeAndTakeOverTakesItBack)
{
    auto stream = makeStream();
    QuorlTerminalStore store{[this](QuorlPaneStream *s) { return makeTerminal(s); }};
    QuorlPane pane;
    pane.paneId = "p1";
    QuorlPaneView view(pane, stream.get(), &store);
    view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = false});
    ManualStartTimer::fire(fallback);
    ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));
    EXPECT_TRUE(view.notice()->isHidden());

    // A second client (another window, another computer) takes the pane.
    auto other = makeStream();
    bool otherClosed = false;
    other->onClosed = [&](const std::optional<QString> &) { otherClosed = true; };
    other->start();
    ASSERT_TRUE(waitUntil([&] { return !view.notice()->isHidden(); }));
    EXPECT_EQ(view.noticeText()->text(), "Another client took over this pane.");
    EXPECT_EQ(view.noticeSymbol()->symbol(), "rectangle.on.rectangle.slash");
    EXPECT_EQ(view.noticeButton()->text(), "Take Over");

    // Take Over: ours streams again and the other client is the one taken over.
    QTest::mouseClick(view.noticeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return otherClosed; }));
    EXPECT_TRUE(other->wasTakenOver());
    ASSERT_TRUE(waitUntil([&] { return stream->isOpen() && stream->sawFullFrame(); }));
    EXPECT_TRUE(view.notice()->isHidden());
    stream->send("echo \"<$((20+1))>\"\r");
    ASSERT_TRUE(waitUntil([&] { return screenText(*store.existingTerminal("p1")).contains("<21>"); }));
}

TEST_F(PaneTerminal, typedKeysReachThePanesShellAsTerminalInput)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\n$"); }));

    QTest::keyClicks(terminal->view(), "echo hi");
    QTest::keyClick(terminal->view(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\nhi\n"); }))
        << screenText(*terminal).toStdString();
    QByteArray sent;
    for (const QJsonObject &m : received("terminal.input"))
        sent += QByteArray::fromBase64(m.value("bytes").toString().toLatin1());
    EXPECT_EQ(sent, "echo hi\r");
}

TEST_F(PaneTerminal, theWheelBecomesScrollLinesForQuorlAndNeverScrollsTheView)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return stream->sawFullFrame(); }));
    for (int i = 0; i < 60; ++i)
        terminal->view()->feed("line\r\n");
    terminal->applyScrollReport(0, 500, 24);

    QWidget *viewport = terminal->view()->viewport();
    const QPointF at(10, 10);
    // Two notches in one turn of the event loop make one request.
    for (int i = 0; i < 2; ++i) {
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    ASSERT_TRUE(waitUntil([&] { return !received("terminal.scroll").isEmpty(); }));
    EXPECT_EQ(received("terminal.scroll"), QList<QJsonObject>{scrollLine("up", 2)});
    EXPECT_FALSE(terminal->view()->isScrolledBack()) << "the engine kept its own buffer still";
    EXPECT_EQ(stream->scrollOffsetFromBottom(), 2);
}

TEST_F(PaneTerminal, scrollRequestsMoveTheTrackAtOnceAndReachQuorl)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return stream->isOpen(); }));

    terminal->applyScrollReport(0, 500, 40);
    EXPECT_EQ(terminal->track().maxLines, 500);
    EXPECT_EQ(terminal->track().line, 500);
    EXPECT_EQ(stream->scrollOffsetFromBottom(), 0);
    terminal->scroll(true, 3);
    EXPECT_EQ(stream->scrollOffsetFromBottom(), 3) << "published before quorl answers";

    // A report beyond the maximum is clamped.
    terminal->applyScrollReport(9999, 500, 40);
    EXPECT_EQ(terminal->offsetFromBottom(), 500);
    terminal->scrollToBottom();
    EXPECT_EQ(stream->scrollOffsetFromBottom(), 0);

    ASSERT_TRUE(waitUntil([&] { return received("terminal.scroll").size() == 2; }));
    EXPECT_EQ(received("terminal.scroll"), (QList<QJsonObject>{scrollLine("up", 3), scrollLine("down", 65535)}));
}

TEST_F(PaneTerminal, aProgramWithoutScrollbackGetsWholeWheelNotches)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return stream->isOpen(); }));

    terminal->applyScrollReport(0, 0, 24);
    EXPECT_TRUE(terminal->programScrolled());
    EXPECT_EQ(terminal->track().maxLines, 2'000'000);
    EXPECT_EQ(terminal->track().line, 1'000'000);
    terminal->scroll(true, 2);
    terminal->applyScrollReport(0, 0, 24);
    EXPECT_EQ(terminal->notches().carry, 2) << "a second report without scrollback changes nothing";
    terminal->scroll(true, 1);
    terminal->scroll(false, 7);
    EXPECT_EQ(terminal->notches().carry, -1);
    EXPECT_EQ(stream->scrollOffsetFromBottom(), 0);

    ASSERT_TRUE(waitUntil([&] { return received("terminal.scroll").size() == 3; }));
    EXPECT_EQ(received("terminal.scroll"),
              (QList<QJsonObject>{scrollLine("up", 1), scrollLine("down", 1), scrollLine("down", 1)}));

    terminal->applyScrollReport(0, 100, 24);
    EXPECT_FALSE(terminal->programScrolled());
    EXPECT_EQ(terminal->notches().carry, 0);
}

TEST_F(PaneTerminal, hostileReportsAndRequestsAreClampedAndBounded)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    const struct {
        int offset, max;
        int maxLines, line;
    } reports[] = {
        {-5, 100, 100, 100},
        {500, 100, 100, 0},
        {7, -100, 0, 0},
        {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
         std::numeric_limits<int>::max()},
    };
    for (const auto &r : reports) {
        terminal->applyScrollReport(r.offset, r.max, 24);
        EXPECT_EQ(terminal->track().maxLines, r.maxLines) << r.offset << " of " << r.max;
        EXPECT_EQ(terminal->track().line, r.line) << r.offset << " of " << r.max;
        EXPECT_GE(stream->scrollOffsetFromBottom(), 0);
    }
    terminal->scroll(false, std::numeric_limits<int>::max());
    terminal->scroll(true, -3);
    EXPECT_EQ(terminal->offsetFromBottom(), 0);

    // Without scrollback a huge request becomes at most 65535 / 3 notches.
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return stream->isOpen(); }));
    terminal->applyScrollReport(0, 0, 24);
    terminal->scroll(true, std::numeric_limits<int>::max());
    EXPECT_EQ(terminal->notches().carry, 0);
    stream->sendLine(QuorlPaneStream::scrollMessage(false, 9));
    // Reading the whole log on every event would cost more than the sending; read it now and then.
    QElapsedTimer sinceRead;
    sinceRead.start();
    ASSERT_TRUE(waitUntil([&] {
        if (sinceRead.elapsed() < 250)
            return false;
        sinceRead.restart();
        return received("terminal.scroll").size() == 21846;
    }, std::chrono::minutes(3)));
    EXPECT_EQ(received("terminal.scroll").constLast(), scrollLine("down", 9));
}

TEST_F(PaneTerminal, givingUpTheKeyboardLeavesNoFocusInTheWindow)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    QWidget window;
    auto *view = terminal->view();
    view->setParent(&window);
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window) || window.isVisible());
    view->setFocus();
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }, std::chrono::seconds(10)));
    terminal->setAcceptsKeyboard(false);
    EXPECT_FALSE(view->acceptsKeyboard());
    EXPECT_EQ(window.focusWidget(), nullptr);
    EXPECT_FALSE(view->hasFocus());
    view->setParent(nullptr);
}

TEST_F(PaneTerminal, shrinkingAPaneKeepsTheTopLineOrReturnsToTheBottom)
{
    const struct {
        int offset;
        QList<QJsonObject> sent;
        int published;
    } cases[] = {
        {25, {scrollLine("up", 10)}, 35},
        {5, {scrollLine("down", 65535)}, 0},
        {0, {}, 0},
    };
    for (const auto &c : cases) {
        auto stream = makeStream();
        auto terminal = makeTerminal(stream.get());
        terminal->delegate()->sizeChanged(80, 40);
        ASSERT_TRUE(waitUntil([&] { return stream->isOpen(); }));
        const qsizetype before = received("terminal.scroll").size();
        terminal->applyScrollReport(c.offset, 500, 40);
        stream->onResizeSent(40, 30);
        EXPECT_EQ(stream->scrollOffsetFromBottom(), c.published) << c.offset;
        // A marker line after the scrolls shows that everything before it arrived.
        stream->sendLine(QuorlPaneStream::scrollMessage(true, 7));
        ASSERT_TRUE(waitUntil([&] { return received("terminal.scroll").size() > before + c.sent.size(); }));
        EXPECT_EQ(received("terminal.scroll").mid(before, c.sent.size() + 1), c.sent + QList{scrollLine("up", 7)})
            << c.offset;
        stream->close();
    }
}

TEST_F(PaneTerminal, restartingTheStreamReleasesThePaneAndOutputKeepsReachingTheView)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\n$"); }));

    stream->restart();
    ASSERT_TRUE(waitUntil([&] { return received("terminal.release").size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return stream->isOpen() && stream->sawFullFrame(); }));
    QTest::keyClicks(terminal->view(), "echo again");
    QTest::keyClick(terminal->view(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\nagain\n"); }))
        << screenText(*terminal).toStdString();
}

TEST_F(PaneTerminal, rebindingToTheSameStreamChangesNothingAndToANewOneMovesTheCallbacks)
{
    auto first = makeStream();
    auto terminal = makeTerminal(first.get());
    bool closedSeen = false;
    first->onClosed = [&](const std::optional<QString> &) { closedSeen = true; };

    terminal->rebind(first.get());
    QCoreApplication::processEvents();
    EXPECT_TRUE(first->onData && first->onFrames && first->onResizeSent && first->onAttachStarted);
    EXPECT_FALSE(first->showsCachedPicture());

    auto second = makeStream();
    terminal->rebind(second.get());
    EXPECT_FALSE(first->onData || first->onFrames || first->onResizeSent || first->onAttachStarted);
    EXPECT_TRUE(first->onClosed) << "the old stream's end is still reported";
    EXPECT_TRUE(second->onData && second->onFrames && second->onResizeSent && second->onAttachStarted);
    ASSERT_TRUE(waitUntil([&] { return second->showsCachedPicture(); }));
    EXPECT_EQ(terminal->stream(), second.get());
    // The view was never laid out: the new stream waits for the fallback.
    EXPECT_FALSE(second->isRunning());
    ManualStartTimer::fire(fallback);
    EXPECT_TRUE(second->isRunning());
    EXPECT_FALSE(first->isRunning());
    (void)closedSeen;
}

TEST_F(PaneTerminal, outputRefreshesTheSelectionSourceOncePerTurn)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    ASSERT_TRUE(terminal->selection());
    EXPECT_EQ(terminal->view()->selectionController(), terminal->selection());
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\n$"); }));
    stream->send("echo selectable\r");
    ASSERT_TRUE(waitUntil([&] {
        const auto &lines = terminal->selection()->source().lines();
        for (int64_t i = lines.firstIndex(); i <= lines.lastIndex(); ++i)
            if (const auto line = lines.line(i); line && line->text() == "selectable")
                return true;
        return false;
    }));
}

// A flood in a pane is read out of its frames on the terminal's own thread:
// the main thread only hands the frames on (decoded output would reach the
// stream's onData there).
TEST_F(PaneTerminal, aPanesOutputIsReadOutOfItsFramesOffTheMainThread)
{
    auto stream = makeStream();
    auto terminal = makeTerminal(stream.get());
    int decodedOnMainThread = 0;
    auto inner = stream->onData;
    stream->onData = [&](const QByteArray &bytes) {
        ++decodedOnMainThread;
        inner(bytes);
    };
    terminal->delegate()->sizeChanged(80, 24);
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\n$"); }));
    stream->send("seq 1 40000\r");
    ASSERT_TRUE(waitUntil([&] { return screenText(*terminal).contains("\n40000\n$"); }, std::chrono::seconds(60)))
        << screenText(*terminal).toStdString();
    EXPECT_EQ(decodedOnMainThread, 0);
}

TEST_F(PaneTerminal, theUiTestSwitchMakesTheCursorASteadyBlock)
{
    const struct {
        const char *value;
        bool blink;
    } cases[] = {{"1", false}, {"0", true}, {nullptr, true}};
    for (const auto &c : cases) {
        if (c.value)
            qputenv("KESTROW_UITEST", c.value);
        else
            qunsetenv("KESTROW_UITEST");
        auto stream = makeStream();
        auto terminal = makeTerminal(stream.get());
        EXPECT_EQ(terminal->view()->core()->cursor().blink, c.blink) << (c.value ? c.value : "unset");
        EXPECT_EQ(terminal->view()->core()->cursor().shape, TerminalCursorShape::Block);
    }
    qunsetenv("KESTROW_UITEST");
}

TEST(QuorlScrollRelay, carriesTrackpadPointsUntilAWholeLineAndDropsThemOnReversal)
{
    QuorlScrollRelay relay(nullptr);
    QList<std::pair<bool, int>> sent;
    relay.send = [&](bool up, int lines) { sent.append({up, lines}); };
    relay.accumulate(5);
    relay.accumulate(5);
    relay.accumulate(5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(relay.accumulator().carry, 15);
    relay.accumulate(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(sent, (QList<std::pair<bool, int>>{{true, 1}}));
    EXPECT_EQ(relay.accumulator().carry, 0);

    relay.accumulate(12);
    relay.accumulate(-4);
    QCoreApplication::processEvents();
    EXPECT_EQ(relay.accumulator().carry, -4) << "reversing drops the points of the other direction";
    EXPECT_EQ(sent.size(), 1);
}

} // namespace

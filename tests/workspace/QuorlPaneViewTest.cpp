// The pane view around a pane's live terminal: header, close, focus, notices.
#include "PaneTestSupport.h"

#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/QuorlPaneStream.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "support/AsyncTest.h"
#include "workspace/QuorlPaneView.h"
#include "workspace/QuorlTerminalStore.h"

#include <QDir>
#include <QLabel>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::ManualStartTimer;

namespace {

struct PaneView : ::testing::Test {
    AppSettings settings{UserDefaults::inMemory()};
    std::shared_ptr<QuorlLink> link =
        std::make_shared<kestrow::test::ProcessQuorlLink>(QProcessEnvironment::systemEnvironment(), QDir::tempPath());
    QuorlTerminalStore store{[this](QuorlPaneStream *stream) {
        return std::make_unique<QuorlPaneTerminal>(stream, settings, std::make_unique<ManualStartTimer>());
    }};
    std::unique_ptr<QuorlPaneStream> stream;
    std::shared_ptr<int> runs = std::make_shared<int>(0);

    QuorlPaneStream *makeStream(const QString &command)
    {
        stream = std::make_unique<QuorlPaneStream>("p1", link, 80, 24, [command, runs = runs](int, int) {
            ++*runs;
            return command;
        });
        return stream.get();
    }
    static QuorlPane pane(std::optional<QuorlAgentStatus> status = std::nullopt)
    {
        QuorlPane p;
        p.paneId = "p1";
        p.label = "build";
        p.agentStatus = status;
        return p;
    }
};

TEST_F(PaneView, carriesThePanesIdentifiersTitleAndIdInItsHeader)
{
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    EXPECT_EQ(view.objectName(), "quorl.pane.p1");
    EXPECT_EQ(view.refreshingBadge()->objectName(), "quorl.pane.p1.refreshing");
    EXPECT_EQ(view.bottomButton()->objectName(), "quorl.pane.p1.bottom");
    EXPECT_EQ(view.bottomButton()->accessibleName(), "Scroll to bottom");
    EXPECT_EQ(view.notice()->objectName(), "quorl.pane.notice");
    EXPECT_EQ(view.titleLabel()->text(), pane().title());
    EXPECT_EQ(store.existingTerminal("p1")->view()->window(), &view);
}

TEST_F(PaneView, showsTheAgentSymbolOfWorkingAndNoneForUnknown)
{
    QuorlPaneView working(pane(QuorlAgentStatus::working), makeStream("exec cat >/dev/null"), &store);
    EXPECT_FALSE(working.symbolLabel()->isHidden());
    EXPECT_EQ(working.symbolLabel()->property("symbol").toString(), "circle.dotted");
    EXPECT_EQ(working.symbolLabel()->property("colour").toString(), "yellow");
    working.setPane(pane(QuorlAgentStatus::unknown));
    EXPECT_TRUE(working.symbolLabel()->isHidden());
}

TEST_F(PaneView, offersCloseOnlyWhenThePaneMayBeClosed)
{
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    int closes = 0;
    view.onClose = [&] { ++closes; };
    view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = false});
    EXPECT_TRUE(view.closeButton()->isHidden());
    view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true});
    EXPECT_FALSE(view.closeButton()->isHidden());
    view.closeButton()->click();
    EXPECT_EQ(closes, 1);
}

TEST_F(PaneView, aClickFocusesThePaneAndItsValueSaysFocused)
{
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    view.resize(400, 300);
    int focuses = 0;
    view.onFocus = [&] { ++focuses; };
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(focuses, 1);
    view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true});
    EXPECT_EQ(view.accessibleDescription(), "focused");
    view.setFlags({.isFocused = false, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true});
    EXPECT_EQ(view.accessibleDescription(), "");
}

TEST_F(PaneView, anEndedStreamShowsItsErrorWithReconnectWhichRestartsIt)
{
    QuorlPaneView view(pane(), makeStream("exit 3"), &store);
    stream->start();
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return !stream->isOpen() && stream->lastError().has_value(); }));
    EXPECT_FALSE(view.notice()->isHidden());
    EXPECT_EQ(view.noticeText()->text(), *stream->lastError());
    EXPECT_EQ(view.noticeButton()->text(), "Reconnect");
    ASSERT_EQ(*runs, 1);
    view.noticeButton()->click();
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return *runs == 2; }));
}

TEST_F(PaneView, whileComposingTheTerminalTakesNoKeysAndTakesThemAgainAfter)
{
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    RendererAwareTerminalView *terminal = store.existingTerminal("p1")->view();
    view.setFlags({.isFocused = true, .wantsKeyboard = false, .composing = true, .isVisible = true, .canClose = true});
    EXPECT_FALSE(terminal->acceptsKeyboard());
    view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true});
    EXPECT_TRUE(terminal->acceptsKeyboard());
}

} // namespace

namespace {

TEST_F(PaneView, appliesQuorlsScrollReportSoTheBottomButtonShowsHalfAScreenUp)
{
    // The stream has 24 rows: the button shows from 12 lines up.
    struct Case {
        qint64 offset;
        bool shown;
    };
    const Case cases[] = {{12, true}, {11, false}, {0, false}};
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    for (const Case &c : cases) {
        QuorlPane p = pane();
        p.scroll = QuorlScroll{c.offset, 1000, 24};
        view.setPane(p);
        view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true});
        EXPECT_EQ(stream->scrollOffsetFromBottom(), c.offset);
        EXPECT_EQ(!view.bottomButton()->isHidden(), c.shown) << c.offset;
    }
}

} // namespace

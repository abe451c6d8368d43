// The pane view around a pane's live terminal: header, close, focus, notices.
#include "PaneTestSupport.h"

#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "quorl/QuorlPaneStream.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "support/AsyncTest.h"
#include "workspace/PaneOverlays.h"
#include "workspace/QuorlPaneView.h"
#include "workspace/QuorlTerminalStore.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>

using namespace kestrow;
using kestrow::test::ManualStartTimer;

namespace {

// Which pixels a widget inks, drawn on nothing at a fixed size: the shape
// alone, whatever its colour.
QImage inkMask(QWidget *w, QSize size = QSize(24, 24))
{
    const QSize laidOut = w->size();
    w->resize(size);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QImage mask(size, QImage::Format_Grayscale8);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            mask.setPixel(x, y, qAlpha(image.pixel(x, y)) > 100 ? 0xffffff : 0);
    w->resize(laidOut);
    return mask;
}

// Saved where $KESTROW_SCREENSHOT_DIR says, for a person to look at.
void shoot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        w->grab().save(QDir(dir).filePath("pane-" + name + ".png"));
}

int inked(const QImage &mask)
{
    int n = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            n += qGray(mask.pixel(x, y)) > 0;
    return n;
}

int differing(const QImage &a, const QImage &b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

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
    // A screen reader meets the pane itself by the same name as its terminal.
    EXPECT_EQ(view.accessibleName(), pane().title());
    view.setSpaceName(QStringLiteral("main"));
    EXPECT_EQ(view.accessibleName(), pane().title() + QStringLiteral(", in main"));
    EXPECT_EQ(store.existingTerminal("p1")->view()->window(), &view);
}

TEST_F(PaneView, drawsEachAgentStatusInAShapeOfItsOwnAndNoneForUnknown)
{
    // Told apart without colour: each status's drawn shape differs from every
    // other's in many pixels.
    struct Case {
        QuorlAgentStatus status;
        bool hollow; // the middle is left open
    };
    const Case cases[] = {{QuorlAgentStatus::idle, true},
                          {QuorlAgentStatus::working, true},
                          {QuorlAgentStatus::blocked, false},
                          {QuorlAgentStatus::done, false}};
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    QList<QImage> shapes;
    for (const Case &c : cases) {
        view.setPane(pane(c.status));
        SCOPED_TRACE(view.statusSymbol()->symbol().toStdString());
        EXPECT_FALSE(view.statusSymbol()->isHidden());
        view.resize(360, 160);
        view.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        shoot(&view, view.statusSymbol()->symbol());
        const QImage shape = inkMask(view.statusSymbol());
        EXPECT_GT(inked(shape), 30);
        // A point inside the ring, clear of the marks.
        EXPECT_EQ(qGray(shape.pixel(6, 9)) == 0, c.hollow);
        shapes << shape;
    }
    for (int i = 0; i < shapes.size(); ++i)
        for (int j = i + 1; j < shapes.size(); ++j)
            EXPECT_GT(differing(shapes.at(i), shapes.at(j)), 20) << i << " and " << j << " look alike";
    // The open circle is whole; the dotted one has gaps along the same ring.
    auto ringGaps = [](const QImage &shape) {
        int gaps = 0;
        for (int k = 0; k < 72; ++k) {
            const double a = 2 * M_PI * k / 72;
            const double r = 9.5;
            gaps += qGray(shape.pixel(int(12 + r * std::cos(a)), int(12 + r * std::sin(a)))) == 0;
        }
        return gaps;
    };
    EXPECT_LE(ringGaps(shapes.at(0)), 4);
    EXPECT_GE(ringGaps(shapes.at(1)), 12);
    EXPECT_EQ(view.statusSymbol()->property("colour").toString(), "green");
    view.setPane(pane(QuorlAgentStatus::unknown));
    EXPECT_TRUE(view.statusSymbol()->isHidden());
}

TEST_F(PaneView, theNoticeSymbolsOfALostStreamAndATakenPaneDiffer)
{
    NoticeSymbol lost, taken;
    lost.setSymbol("bolt.slash");
    taken.setSymbol("rectangle.on.rectangle.slash");
    const QImage a = inkMask(&lost, QSize(40, 40));
    const QImage b = inkMask(&taken, QSize(40, 40));
    EXPECT_GT(inked(a), 40);
    EXPECT_GT(inked(b), 40);
    EXPECT_GT(differing(a, b), 40);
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
    EXPECT_EQ(view.noticeSymbol()->symbol(), "bolt.slash");
    EXPECT_EQ(view.noticeButton()->text(), "Reconnect");
    ASSERT_EQ(*runs, 1);
    view.noticeButton()->click();
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return *runs == 2; }));
}

TEST_F(PaneView, aLongErrorIsShownOnAtMostFourLinesOnItsPanel)
{
    QString reason;
    for (int i = 0; i < 80; ++i)
        reason += QStringLiteral("reason%1 ").arg(i);
    reason = reason.trimmed();
    QuorlPaneView view(pane(), makeStream(QStringLiteral("printf '%s\\n' '{\"type\":\"terminal.closed\",\"reason\":\"%1\"}'; exit 3").arg(reason)), &store);
    view.resize(500, 400);
    view.show();
    stream->start();
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return !stream->isOpen() && stream->lastError().has_value(); }));
    ASSERT_EQ(*stream->lastError(), reason);
    EXPECT_FALSE(view.notice()->isHidden());
    EXPECT_EQ(view.noticeText()->text(), reason) << "the text itself stays whole";
    LineCappedLabel *text = view.noticeText();
    const QStringList lines = text->shownLines(text->contentsRect().width());
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
    EXPECT_LE(text->height(), 4 * text->fontMetrics().lineSpacing() + 2);
    // Whole inside the pane, with the symbol above the text.
    EXPECT_TRUE(view.rect().contains(QRect(view.notice()->mapTo(&view, QPoint()), view.notice()->size())));
    EXPECT_LT(view.noticeSymbol()->geometry().bottom(), text->geometry().top());
    shoot(&view, "ended");
    // The panel is drawn: outline and fill differ from a pane without it.
    QImage panel(view.notice()->size(), QImage::Format_ARGB32_Premultiplied);
    panel.fill(Qt::transparent);
    view.notice()->render(&panel, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_GT(qAlpha(panel.pixel(panel.width() / 2, 0)), 0) << "outline";
    EXPECT_EQ(qAlpha(panel.pixel(panel.width() / 2, panel.height() / 2 + 1)), 255) << "fill";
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
        EXPECT_EQ(view.bottomButton()->transition()->shown(), c.shown) << c.offset;
        EXPECT_TRUE(kestrow::test::waitUntil([&] { return view.bottomButton()->isHidden() != c.shown; })) << c.offset;
    }
}

TEST_F(PaneView, theBottomButtonGrowsAndFadesInAndShrinksAndFadesOut)
{
    QuorlPaneView view(pane(), makeStream("exec cat >/dev/null"), &store);
    auto scrolledTo = [&](qint64 offset) {
        QuorlPane p = pane();
        p.scroll = QuorlScroll{offset, 1000, 24};
        view.setPane(p);
        view.setFlags({.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true});
    };
    ScrollToBottomButton *button = view.bottomButton();
    scrolledTo(20);
    // It starts small and clear, and is on screen at once.
    EXPECT_FALSE(button->isHidden());
    EXPECT_LT(button->transition()->progress(), 0.5);
    EXPECT_LT(button->scale(), 0.9);
    QList<qreal> seen;
    QObject::connect(button->transition(), &OverlayTransition::progressChanged, [&](qreal v) { seen << v; });
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return button->transition()->progress() == 1.0; }));
    EXPECT_EQ(button->scale(), 1.0);
    view.resize(400, 300);
    shoot(&view, "scrolled-up");
    EXPECT_GE(seen.size(), 2) << "reached in steps, not at once";
    // Going: still drawn while it fades, hidden once it has.
    scrolledTo(0);
    EXPECT_FALSE(button->isHidden());
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return button->isHidden(); }));
    EXPECT_EQ(button->transition()->progress(), 0.0);
}

} // namespace

// The session publishes its panes and their flags on every poll, changed or
// not: one that changes nothing paints nothing, as each paint of a pane
// repaints everything behind it up to the window, with its terminal.
TEST_F(PaneView, aPollThatChangesNothingRepaintsNothingAndAFocusChangeRepaintsTheRing)
{
    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } count;
    const QuorlPane shown = pane(QuorlAgentStatus::working);
    QuorlPaneView view(shown, makeStream("exec cat >/dev/null"), &store);
    view.resize(400, 300);
    const PaneViewFlags flags{.isFocused = true, .wantsKeyboard = true, .composing = false, .isVisible = true, .canClose = true};
    view.setFlags(flags);
    view.show();
    view.installEventFilter(&count);
    for (auto *symbol : view.findChildren<PaneStatusSymbol *>())
        symbol->installEventFilter(&count);
    using kestrow::test::waitUntil;
    // The paints within `time`, the event loop running.
    const auto paintsWithin = [&](std::chrono::milliseconds time) {
        const int before = count.paints;
        waitUntil([] { return false; }, time);
        return count.paints - before;
    };
    ASSERT_TRUE(waitUntil([&] { return count.paints > 0; }));
    // Shown: the first paints are over once a while passes without one,
    // however late a loaded machine makes them.
    ASSERT_TRUE(waitUntil([&] { return paintsWithin(std::chrono::milliseconds(100)) == 0; }));
    count.paints = 0;
    for (int poll = 0; poll < 3; ++poll) {
        view.setPane(shown);
        view.setFlags(flags);
        paintsWithin(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count.paints, 0);
    PaneViewFlags unfocused = flags;
    unfocused.isFocused = false;
    view.setFlags(unfocused);
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return count.paints > 0; }));
}

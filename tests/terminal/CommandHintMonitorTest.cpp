#include "terminal/CommandHintMonitor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

using namespace kestrow;
using namespace std::chrono_literals;
using Held = CommandHintMonitor::Held;

namespace {

// A window with a text field, watched by a started monitor on a clock the
// test moves; the hint timer's end is called by hand where the clock moved.
class CommandHintMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto *layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        layout->addWidget(field);
        monitor.setClock([this] { return now; });
        monitor.setWindow(&window);
        monitor.start();
    }

    // One key event as the platform sends it, carrying the modifiers held
    // before it (QTest's own helpers add presses of the modifier keys).
    static void send(QWidget *to, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers before)
    {
        QKeyEvent e(type, key, before);
        QApplication::sendEvent(to, &e);
    }
    void press(Qt::Key key, Qt::KeyboardModifiers before = Qt::NoModifier)
    {
        send(field, QEvent::KeyPress, key, before);
    }
    void release(Qt::Key key, Qt::KeyboardModifiers before)
    {
        send(field, QEvent::KeyRelease, key, before);
    }
    // Ctrl, then Shift, down.
    void holdCtrlShift()
    {
        press(Qt::Key_Control);
        press(Qt::Key_Shift, Qt::ControlModifier);
    }
    void elapse(std::chrono::milliseconds ms)
    {
        now += ms;
        if (monitor.timerPending())
            monitor.timerFired();
    }

    CommandHintMonitor::Clock::time_point now = CommandHintMonitor::Clock::now();
    QWidget window;
    QLineEdit *field = nullptr;
    CommandHintMonitor monitor;
};

TEST(CommandHintMonitorRules, TheShortcutModifiersAloneArmAndOthersJoiningThemHide)
{
    const struct {
        Qt::KeyboardModifiers mods;
        Held held;
    } rows[] = {
        {Qt::NoModifier, Held::none},
        {Qt::ControlModifier, Held::none},
        {Qt::ShiftModifier, Held::none},
        {Qt::MetaModifier, Held::none},
        {Qt::ControlModifier | Qt::ShiftModifier, Held::alone},
        {Qt::AltModifier, Held::alone},
        {Qt::ControlModifier | Qt::AltModifier, Held::alone},
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier, Held::alone},
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, Held::withOthers},
        {Qt::AltModifier | Qt::ShiftModifier, Held::withOthers},
        {Qt::AltModifier | Qt::MetaModifier, Held::withOthers},
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::MetaModifier, Held::withOthers},
    };
    for (const auto &row : rows)
        EXPECT_EQ(CommandHintMonitor::classify(row.mods), row.held) << int(row.mods);
}

TEST_F(CommandHintMonitorTest, ShowsAfterASecondOfTheModifiersAloneAndHidesOnRelease)
{
    QSignalSpy shown(&monitor, &CommandHintMonitor::visibleChanged);
    holdCtrlShift();
    EXPECT_TRUE(monitor.state().commandDown);
    ASSERT_TRUE(monitor.timerPending());
    elapse(900ms);
    EXPECT_FALSE(monitor.visible());
    // Repeated changes do not push the deadline back.
    press(Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    elapse(100ms);
    EXPECT_TRUE(monitor.visible());
    EXPECT_FALSE(monitor.timerPending());
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown.at(0).at(0).toBool());

    release(Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(monitor.visible());
    EXPECT_EQ(monitor.state(), CommandHintState{});
}

TEST_F(CommandHintMonitorTest, ReleasingBeforeTheSecondShowsNothingAndDropsTheTimer)
{
    press(Qt::Key_Alt);
    ASSERT_TRUE(monitor.timerPending());
    now += 900ms;
    release(Qt::Key_Alt, Qt::AltModifier);
    EXPECT_FALSE(monitor.timerPending());
    EXPECT_FALSE(monitor.visible());
}

TEST_F(CommandHintMonitorTest, TheRealTimerShowsTheHints)
{
    monitor.setClock([] { return CommandHintMonitor::Clock::now(); });
    QSignalSpy shown(&monitor, &CommandHintMonitor::visibleChanged);
    press(Qt::Key_Control);
    press(Qt::Key_Alt, Qt::ControlModifier);
    ASSERT_TRUE(shown.wait(10000));
    EXPECT_TRUE(monitor.visible());
}

TEST_F(CommandHintMonitorTest, AKeyTypedWhileHeldLocksTheHintsOffUntilRelease)
{
    holdCtrlShift();
    elapse(1000ms);
    ASSERT_TRUE(monitor.visible());
    press(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(monitor.visible());
    EXPECT_TRUE(monitor.state().locked);
    // Further modifier changes keep it off while locked.
    press(Qt::Key_Alt, Qt::ControlModifier | Qt::ShiftModifier);
    release(Qt::Key_Alt, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    EXPECT_FALSE(monitor.timerPending());
    elapse(5000ms);
    EXPECT_FALSE(monitor.visible());
    // Released and held again: armed anew.
    release(Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    release(Qt::Key_Control, Qt::ControlModifier);
    holdCtrlShift();
    EXPECT_TRUE(monitor.timerPending());
    elapse(1000ms);
    EXPECT_TRUE(monitor.visible());
}

TEST_F(CommandHintMonitorTest, AnotherModifierJoiningHidesAndLeavingArmsAgain)
{
    holdCtrlShift();
    elapse(1000ms);
    ASSERT_TRUE(monitor.visible());
    press(Qt::Key_Alt, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(monitor.visible());
    EXPECT_FALSE(monitor.timerPending());
    EXPECT_FALSE(monitor.state().locked);
    release(Qt::Key_Alt, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    EXPECT_TRUE(monitor.timerPending());
    elapse(1000ms);
    EXPECT_TRUE(monitor.visible());
}

TEST_F(CommandHintMonitorTest, OtherWindowsAreIgnoredAndLosingTheWindowResets)
{
    QWidget other;
    auto *otherField = new QLineEdit(&other);
    send(otherField, QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier);
    EXPECT_FALSE(monitor.timerPending());

    press(Qt::Key_Alt);
    elapse(1000ms);
    ASSERT_TRUE(monitor.visible());
    send(otherField, QEvent::KeyPress, Qt::Key_X, Qt::AltModifier);
    EXPECT_TRUE(monitor.visible());
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&window, &deactivate);
    EXPECT_FALSE(monitor.visible());
    EXPECT_EQ(monitor.state(), CommandHintState{});
}

TEST_F(CommandHintMonitorTest, DisabledOrStoppedItChangesNothing)
{
    monitor.setEnabled(false);
    press(Qt::Key_Alt);
    EXPECT_FALSE(monitor.timerPending());
    EXPECT_EQ(monitor.state(), CommandHintState{});
    release(Qt::Key_Alt, Qt::AltModifier);
    monitor.setEnabled(true);

    press(Qt::Key_Alt);
    elapse(1000ms);
    ASSERT_TRUE(monitor.visible());
    monitor.stop();
    EXPECT_FALSE(monitor.visible());
    monitor.stop();
    press(Qt::Key_Control, Qt::AltModifier);
    EXPECT_EQ(monitor.state(), CommandHintState{});
    // Started twice, one watch: one event, one arming.
    monitor.start();
    monitor.start();
    press(Qt::Key_Alt);
    EXPECT_TRUE(monitor.timerPending());
}

} // namespace

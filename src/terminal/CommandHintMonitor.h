#pragma once

#include "connections/CommandHintState.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>

class QWidget;

namespace kestrow {

// Watches the keyboard of one window and decides when the shortcut hints
// show: once the shortcut modifiers are held on their own for a second, and
// gone as soon as a key is typed, another modifier joins, the modifiers are
// released or the window stops being the active one.
//
// The shortcut modifiers are those of the window's shortcuts: Ctrl+Shift
// (commands), Alt (spaces by digit) and Ctrl+Alt (tabs by digit). Any of
// these held alone arms the hints; adding another modifier to them hides the
// hints until the set is one of those again. Keys typed while they are held
// lock the hints off until the modifiers are released.
//
// Owns no view: it publishes `visible`. The workspace screen's wiring starts
// and stops it, tells it its window and switches it on and off. It never
// swallows an event. Main thread only.
class CommandHintMonitor : public QObject {
    Q_OBJECT
public:
    using Clock = CommandHintState::Clock;
    static constexpr std::chrono::milliseconds delay{1000};
    // The fade of the hints when they appear or go.
    static constexpr int fadeMilliseconds = 120;

    // What the held modifiers mean to the hints.
    enum class Held { none, alone, withOthers };
    static Held classify(Qt::KeyboardModifiers modifiers);

    explicit CommandHintMonitor(QObject *parent = nullptr);
    ~CommandHintMonitor() override;

    bool visible() const { return m_visible; }
    const CommandHintState &state() const { return m_state; }
    bool isStarted() const { return m_started; }
    bool timerPending() const { return m_timer.isActive(); }

    bool enabled() const { return m_enabled; }
    // Whoever turns it off also resets and refreshes.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    QWidget *window() const { return m_window; }
    void setWindow(QWidget *window) { m_window = window; }

    // Installs the event watch (once).
    void start();
    // Removes it and resets (harmless twice).
    void stop();
    // The state back to idle: hidden, not armed, not locked, modifiers up.
    void resetState();
    // Publishes the state and schedules the hints when they are due.
    void refresh();

    // The time source; tests move it by hand.
    void setClock(std::function<Clock::time_point()> clock) { m_clock = std::move(clock); }
    // What the watch does with a typed key and with a change of the held
    // modifiers of this monitor's window (tests call them directly too).
    void keyDown();
    void modifiersChanged(Qt::KeyboardModifiers modifiers);
    // The hint timer's end.
    void timerFired();

Q_SIGNALS:
    void visibleChanged(bool visible);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool belongsToWindow(QObject *receiver) const;
    void resignActive();

    bool m_visible = false;
    CommandHintState m_state;
    QTimer m_timer;
    bool m_started = false;
    bool m_enabled = true;
    QPointer<QWidget> m_window;
    QMetaObject::Connection m_appState;
    std::function<Clock::time_point()> m_clock;
};

} // namespace kestrow

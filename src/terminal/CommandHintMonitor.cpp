#include "terminal/CommandHintMonitor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

namespace kestrow {

namespace {

constexpr auto relevantModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// The modifier a modifier key adds, none for any other key.
std::optional<Qt::KeyboardModifier> modifierOfKey(int key)
{
    switch (key) {
    case Qt::Key_Shift: return Qt::ShiftModifier;
    case Qt::Key_Control: return Qt::ControlModifier;
    case Qt::Key_Alt: return Qt::AltModifier;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R: return Qt::MetaModifier;
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Mode_switch: return Qt::NoModifier;
    default: return std::nullopt;
    }
}

} // namespace

CommandHintMonitor::Held CommandHintMonitor::classify(Qt::KeyboardModifiers modifiers)
{
    const auto m = modifiers & relevantModifiers;
    const bool command = (m & Qt::AltModifier) || ((m & Qt::ControlModifier) && (m & Qt::ShiftModifier));
    if (!command)
        return Held::none;
    if (m == (Qt::ControlModifier | Qt::ShiftModifier) || m == Qt::AltModifier
        || m == (Qt::ControlModifier | Qt::AltModifier))
        return Held::alone;
    return Held::withOthers;
}

CommandHintMonitor::CommandHintMonitor(QObject *parent)
    : QObject(parent)
    , m_clock([] { return Clock::now(); })
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &CommandHintMonitor::timerFired);
}

CommandHintMonitor::~CommandHintMonitor()
{
    if (m_started && qApp)
        qApp->removeEventFilter(this);
}

void CommandHintMonitor::start()
{
    if (m_started)
        return;
    m_started = true;
    qApp->installEventFilter(this);
    // Another application in front hides the hints.
    m_appState = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s != Qt::ApplicationActive)
            resignActive();
    });
}

void CommandHintMonitor::stop()
{
    if (!m_started)
        return;
    m_started = false;
    qApp->removeEventFilter(this);
    disconnect(m_appState);
    resetState();
    refresh();
}

void CommandHintMonitor::resetState()
{
    m_state = CommandHintState{};
}

void CommandHintMonitor::refresh()
{
    if (m_visible != m_state.visible) {
        m_visible = m_state.visible;
        Q_EMIT visibleChanged(m_visible);
    }
    m_timer.stop();
    if (!m_state.visible && m_state.armedAt) {
        const auto due = *m_state.armedAt + delay;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - m_clock());
        m_timer.start(std::max<qint64>(0, left.count()));
    }
}

void CommandHintMonitor::keyDown()
{
    m_state.visible = false;
    m_state.armedAt.reset();
    if (m_state.commandDown)
        m_state.locked = true;
    refresh();
}

void CommandHintMonitor::modifiersChanged(Qt::KeyboardModifiers modifiers)
{
    const Held held = classify(modifiers);
    m_state.commandDown = held != Held::none;
    if (held == Held::none) {
        resetState();
    } else if (held == Held::withOthers) {
        m_state.visible = false;
        m_state.armedAt.reset();
    } else if (!m_state.locked && !m_state.visible && !m_state.armedAt) {
        // An arming that is already set stays: repeated changes do not push
        // the hints back.
        m_state.armedAt = m_clock();
    }
    refresh();
}

void CommandHintMonitor::timerFired()
{
    if (m_state.armedAt && m_clock() - *m_state.armedAt >= delay) {
        m_state.visible = true;
        m_state.armedAt.reset();
    }
    refresh();
}

void CommandHintMonitor::resignActive()
{
    resetState();
    refresh();
}

bool CommandHintMonitor::belongsToWindow(QObject *receiver) const
{
    if (!m_window)
        return false;
    if (receiver->isWidgetType())
        return static_cast<QWidget *>(receiver)->window() == m_window;
    if (receiver->isWindowType())
        return m_window->windowHandle() == receiver;
    return false;
}

bool CommandHintMonitor::eventFilter(QObject *watched, QEvent *event)
{
    // A key event passes here several times (the window, the shortcut check,
    // the focus widget and its parents); every step below gives the same
    // state however often it runs, so that does no harm.
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: {
        if (!m_enabled || !belongsToWindow(watched))
            break;
        auto *key = static_cast<QKeyEvent *>(event);
        if (const auto modifier = modifierOfKey(key->key())) {
            // The event's modifiers may be those before the key; the key
            // itself says what changed.
            Qt::KeyboardModifiers now = key->modifiers();
            if (event->type() == QEvent::KeyRelease)
                now &= ~Qt::KeyboardModifiers(*modifier);
            else
                now |= *modifier;
            modifiersChanged(now);
        } else if (event->type() != QEvent::KeyRelease) {
            // A key typed (a shortcut that fires is never delivered as a key
            // press, so the shortcut check counts as the typing).
            keyDown();
        }
        break;
    }
    case QEvent::WindowDeactivate:
        if (watched == m_window)
            resignActive();
        break;
    default:
        break;
    }
    return false;
}

} // namespace kestrow

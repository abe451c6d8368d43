#include "screenhost/ScreenHostInput.h"

#include <cmath>

namespace kestrow {

using namespace RustDesk;

ScreenHostInput::ScreenHostInput(const ScreenHostSessionQueue &queue, std::shared_ptr<ScreenHostContext> context,
                                 ScreenHostConnection &connection)
    : m_queue(queue), m_context(std::move(context)), m_connection(connection)
{
}

std::shared_ptr<ScreenInputTicket> ScreenHostInput::ticket() const
{
    std::lock_guard g(m_lock);
    return m_ticket;
}

void ScreenHostInput::start(QRectF display) { m_translator.emplace(m_context->doubleClickInterval, display); }

void ScreenHostInput::setDisplay(QRectF display)
{
    if (m_translator)
        m_translator->setDisplay(display);
}

void ScreenHostInput::handle(const ScreenHostProtocol::Input &input)
{
    if (!m_translator)
        return;
    const auto &env = m_context->environment;
    const double now = env.clock();
    std::vector<ScreenInputAction> actions;
    if (const auto *m = std::get_if<MouseEvent>(&input)) {
        m_lastMouseEvent = now;
        actions = m_translator->mouse(*m, now);
    } else {
        const ScreenKeyLayout layout = env.keyboardLayout ? env.keyboardLayout() : ScreenKeyLayout::usFallback();
        actions = m_translator->key(std::get<KeyEvent>(input), layout);
    }
    if (actions.empty() || !env.inputSink)
        return;
    if (m_ticket->admit(int(actions.size())))
        env.inputSink->deliver(std::move(actions), m_ticket);
}

void ScreenHostInput::release()
{
    if (!m_translator)
        return;
    // The old ticket is cancelled with the release, so input of this viewer
    // still queued is dropped; a new one carries input once control returns.
    std::shared_ptr<ScreenInputTicket> old = m_ticket;
    {
        std::lock_guard g(m_lock);
        m_ticket = std::make_shared<ScreenInputTicket>();
    }
    if (m_context->environment.inputSink)
        m_context->environment.inputSink->releaseHeld(old, 0.1);
    else
        old->cancel();
    m_translator.emplace(m_context->doubleClickInterval, m_translator->display());
}

void ScreenHostInput::follow(const std::shared_ptr<ScreenPointerMonitor> &pointer,
                             std::function<void(const ScreenPointerState &)> changed)
{
    m_pointer = pointer->subscribe([queue = m_queue, changed = std::move(changed)](const ScreenPointerState &state) {
        queue.hop([changed, state] { changed(state); });
    });
}

void ScreenHostInput::showPointer(const ScreenPointerState &state, const QRectF &b, bool force)
{
    if (state.shape && m_cursor.shownShape != state.shape->id)
        m_connection.enqueue(m_cursor.present(*state.shape), ScreenHostConnection::Outgoing::Kind::other);
    if (!state.position || !std::isfinite(state.position->x()) || !std::isfinite(state.position->y()))
        return;
    const QPointF p = *state.position;
    if (p.x() < b.left() || p.y() < b.top() || p.x() >= b.left() + b.width() || p.y() >= b.top() + b.height())
        return;
    const double now = m_context->environment.clock();
    if (m_lastMouseEvent && now - *m_lastMouseEvent < 0.3)
        return; // the viewer is moving the pointer itself
    auto clamp32 = [](double v) { return int32_t(std::clamp(std::floor(v), -2147483648.0, 2147483647.0)); };
    const RustDesk::CursorPosition pos{clamp32(p.x()), clamp32(p.y())};
    if (!force && m_cursor.lastPosition == pos)
        return;
    m_cursor.lastPosition = pos;
    m_connection.enqueue(Message(pos), ScreenHostConnection::Outgoing::Kind::position);
}

void ScreenHostInput::tearDown()
{
    m_pointer.reset();
    if (!m_translator) {
        m_ticket->cancel();
    } else {
        if (m_context->environment.inputSink)
            m_context->environment.inputSink->releaseHeld(m_ticket, 0.1);
        else
            m_ticket->cancel();
        m_translator.reset();
    }
}

} // namespace kestrow

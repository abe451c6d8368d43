#pragma once

#include "screenhost/ScreenCursor.h"
#include "screenhost/ScreenHostConnection.h"
#include "screenhost/ScreenHostContext.h"
#include "screenhost/ScreenHostSessionQueue.h"
#include "screenhost/ScreenInputTranslator.h"

#include <QRectF>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrow {

// One viewer session's input and cursor, on the session's queue: the
// viewer's mouse and keys go through the translator to the input sink under
// the session's ticket; the pointer readings go to the viewer as cursor
// shapes and positions, not while the viewer moves the pointer itself.
class ScreenHostInput {
public:
    ScreenHostInput(const ScreenHostSessionQueue &queue, std::shared_ptr<ScreenHostContext> context,
                    ScreenHostConnection &connection);

    // The ticket input of this viewer is delivered under; any thread.
    std::shared_ptr<ScreenInputTicket> ticket() const;
    // The stream has started on a display with these bounds: input is taken from now on.
    void start(QRectF display);
    void setDisplay(QRectF display);
    void handle(const ScreenHostProtocol::Input &input);
    // Control was taken back: what the viewer holds is let go and its queued input dropped.
    void release();
    // Subscribes to the pointer readings; `changed` runs on the queue.
    void follow(const std::shared_ptr<ScreenPointerMonitor> &pointer,
                std::function<void(const ScreenPointerState &)> changed);
    // Sends the reading's shape and position on a display with these bounds.
    void showPointer(const ScreenPointerState &state, const QRectF &display, bool force);
    void tearDown();

private:
    const ScreenHostSessionQueue &m_queue;
    std::shared_ptr<ScreenHostContext> m_context;
    ScreenHostConnection &m_connection;
    mutable std::mutex m_lock;
    // Replaced on the queue when control ends; written under m_lock.
    std::shared_ptr<ScreenInputTicket> m_ticket = std::make_shared<ScreenInputTicket>();
    std::optional<ScreenInputTranslator> m_translator;
    std::optional<double> m_lastMouseEvent;
    ScreenViewerCursor m_cursor;
    std::unique_ptr<ScreenPointerMonitor::Subscription> m_pointer;
};

} // namespace kestrow

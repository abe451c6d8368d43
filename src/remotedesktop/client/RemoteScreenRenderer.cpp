#include "remotedesktop/client/RemoteScreenRenderer.h"

#include <QMetaObject>
#include <QPointer>

namespace kestrow {

RemoteScreenRenderer::RemoteScreenRenderer() : m_slot(std::make_shared<Slot>()) {}
RemoteScreenRenderer::~RemoteScreenRenderer() = default;

void RemoteScreenRenderer::submit(const QImage &frame)
{
    bool drainPending = false;
    {
        std::lock_guard guard(m_slot->lock);
        drainPending = m_slot->frame.has_value();
        if (drainPending)
            ++m_slot->dropped;
        m_slot->frame = frame;
    }
    if (drainPending)
        return;
    // The renderer lives on the main thread; a queued call to a dead object
    // is dropped by Qt.
    QMetaObject::invokeMethod(this, &RemoteScreenRenderer::drain, Qt::QueuedConnection);
}

void RemoteScreenRenderer::drain()
{
    std::optional<QImage> frame;
    {
        std::lock_guard guard(m_slot->lock);
        frame = std::exchange(m_slot->frame, std::nullopt);
    }
    if (frame)
        show(*frame);
}

void RemoteScreenRenderer::show(const QImage &frame)
{
    m_lastFrame = frame;
    if (frame.isNull())
        return;
    ++m_shown;
    Q_EMIT frameShown();
    if (!shownSinceReset) {
        shownSinceReset = true;
        if (onFirstFrame)
            onFirstFrame();
    }
}

uint64_t RemoteScreenRenderer::droppedFrames() const
{
    std::lock_guard guard(m_slot->lock);
    return m_slot->dropped;
}

} // namespace kestrow

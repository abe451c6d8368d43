#pragma once

#include "remotedesktop/Pointer.h"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrow {

// Holds the newest decoded picture for the canvas and the remote cursor's
// state. Pictures arrive on the decoding thread and wait in a one-frame slot:
// a newer one replaces an older one that the main thread has not taken yet,
// so a slow main thread drops pictures instead of queueing them.
class RemoteScreenRenderer : public QObject {
    Q_OBJECT
public:
    RemoteScreenRenderer();
    ~RemoteScreenRenderer() override;

    // Any thread.
    void submit(const QImage &frame);

    // Main thread.
    const QImage &lastFrame() const { return m_lastFrame; }
    void show(const QImage &frame);
    bool shownSinceReset = false;
    RemoteCursor cursor = RemoteCursor::builtInArrow();
    std::optional<QPointF> cursorPosition;
    std::function<void()> onCursorChange;
    std::function<void()> onFirstFrame;

    // Frames dropped from the slot before the main thread took them (the
    // benchmark reads it).
    uint64_t droppedFrames() const;
    uint64_t shownFrames() const { return m_shown; }

Q_SIGNALS:
    // A new picture is in `lastFrame`; the canvas repaints.
    void frameShown();

private:
    void drain();

    struct Slot {
        std::mutex lock;
        std::optional<QImage> frame;
        uint64_t dropped = 0;
    };
    std::shared_ptr<Slot> m_slot;
    QImage m_lastFrame;
    uint64_t m_shown = 0;
};

} // namespace kestrow

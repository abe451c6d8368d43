#pragma once

#include "remotedesktop/Connection.h"
#include "remotedesktop/client/RemoteVideoPipeline.h"

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrow {

// The decoding thread of one model: video messages wait in order, the
// pipeline decodes them here (its pictures go to the renderer's slot from
// this thread), a refresh request is sent from here at once, and the other
// pipeline events are handed to the main thread with their generation.
class RemoteVideoWorker {
public:
    using EventSink = std::function<void(RemoteVideoPipeline::Event, int generation)>;
    // `sink` runs on the thread of `context` (the model), queued.
    RemoteVideoWorker(RemoteVideoPipeline &pipeline, QObject *context, EventSink sink);
    ~RemoteVideoWorker();

    // More frames than this waiting (four seconds at 60 a second) means the
    // peer sends faster than this machine decodes: the waiting frames are
    // dropped and the next picture starts from a key frame, so memory stays bounded.
    static constexpr size_t kMaxBacklog = 240;

    void post(RustDesk::VideoFrame frame, int generation, std::shared_ptr<RustDeskConnection> connection);
    // Frames waiting to be decoded.
    size_t backlog();

private:
    struct Job {
        RustDesk::VideoFrame frame;
        int generation;
        std::shared_ptr<RustDeskConnection> connection;
    };
    void loop();

    RemoteVideoPipeline &m_pipeline;
    QObject *m_context; // outlives the thread: its owner joins it first
    EventSink m_sink;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    bool m_overflowed = false;
    std::thread m_thread;
};

} // namespace kestrow

#include "remotedesktop/client/RemoteVideoWorker.h"

#include <QMetaObject>
#include <utility>

namespace kestrow {

RemoteVideoWorker::RemoteVideoWorker(RemoteVideoPipeline &pipeline, QObject *context, EventSink sink)
    : m_pipeline(pipeline), m_context(context), m_sink(std::move(sink)), m_thread([this] { loop(); })
{
}

RemoteVideoWorker::~RemoteVideoWorker()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    m_thread.join();
}

void RemoteVideoWorker::post(RustDesk::VideoFrame frame, int generation, std::shared_ptr<RustDeskConnection> connection)
{
    {
        std::lock_guard guard(m_lock);
        if (m_jobs.size() >= kMaxBacklog) {
            m_jobs.clear();
            m_overflowed = true;
        }
        m_jobs.push_back(Job{std::move(frame), generation, std::move(connection)});
    }
    m_wake.notify_one();
}

size_t RemoteVideoWorker::backlog()
{
    std::lock_guard guard(m_lock);
    return m_jobs.size();
}

void RemoteVideoWorker::loop()
{
    for (;;) {
        Job job;
        bool overflowed = false;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            overflowed = std::exchange(m_overflowed, false);
        }
        if (overflowed) {
            // Frames in between were dropped: decode nothing until a key frame.
            {
                std::lock_guard guard(m_pipeline.decoder.lock);
                m_pipeline.decoder.reset(true);
            }
            std::optional<uint32_t> display;
            {
                std::lock_guard guard(m_pipeline.lock);
                if (m_pipeline.enabled())
                    display = m_pipeline.requestRefresh();
            }
            if (display)
                job.connection->send(RustDesk::Misc{RustDesk::RefreshVideoDisplay{int32_t(*display)}});
        }
        const auto events = m_pipeline.receive(job.frame.codec, job.frame.frames, uint32_t(job.frame.display));
        for (const RemoteVideoPipeline::Event &event : events) {
            if (event.kind == RemoteVideoPipeline::Event::Kind::refresh) {
                // A closed connection drops what is sent.
                job.connection->send(RustDesk::Misc{RustDesk::RefreshVideoDisplay{int32_t(event.display)}});
                continue;
            }
            QObject *context = m_context;
            if (!context)
                continue;
            QMetaObject::invokeMethod(
                context, [sink = m_sink, event, g = job.generation] { sink(event, g); }, Qt::QueuedConnection);
        }
    }
}

} // namespace kestrow

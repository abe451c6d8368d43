#pragma once

#include "screenhost/ScreenHostConnection.h"
#include "screenhost/ScreenHostContext.h"
#include "screenhost/ScreenHostInput.h"
#include "screenhost/ScreenHostSessionQueue.h"
#include "screenhost/ScreenHostVideo.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <deque>
#include <memory>
#include <mutex>

namespace kestrow {

class ScreenHost;

// One viewer connection: its protocol machine, and the parts that carry out
// what the machine asks for, which it owns and wires: the connection (socket,
// framing, outbox, close sequence), the video (capture, encoder, pacing) and
// the input (input hand-off and cursor). All its work runs in order on its
// own queue (a QObject on a host queue thread).
class ScreenHostSession : public std::enable_shared_from_this<ScreenHostSession> {
public:
    enum class Stage { signingIn, admitted, streaming, ended };
    using Closing = ScreenHostConnection::Closing;
    struct ViewerKey {
        QString myId;
        uint64_t sessionId = 0;
        bool operator==(const ViewerKey &) const = default;
    };

    static std::shared_ptr<ScreenHostSession> make(std::shared_ptr<ScreenHostContext> context, std::weak_ptr<ScreenHost> host,
                                                   ScreenHostPeer peer = {});
    const ScreenHostPeer &peer() const { return m_peer; }
    ~ScreenHostSession();

    const QUuid &id() const { return m_id; }
    Stage stage() const;
    std::optional<ViewerKey> key() const;
    // Called by the host under its lock.
    void admitWith(const ViewerKey &key);
    std::shared_ptr<ScreenInputTicket> inputTicket() const { return m_input.ticket(); }

    // Takes the accepted socket; `refusing` answers busy and ends it.
    void attach(qintptr fd, bool refusing);
    // Posts `close` and waits for it to be handled (inline on the session's own queue).
    void close(ScreenHostReason reason);
    // Posts `close` without waiting.
    void closeLater(ScreenHostReason reason);
    void setInputAllowed(bool allowed);
    void displaysChanged(std::vector<ScreenDisplay> list);
    bool onQueue() const;

private:
    using Outgoing = ScreenHostConnection::Outgoing;

    ScreenHostSession(std::shared_ptr<ScreenHostContext> context, std::weak_ptr<ScreenHost> host, ScreenHostPeer peer);
    template <class F>
    void hop(F fn);

    // The protocol machine: events in, actions carried out by the parts.
    void post(ScreenHostProtocol::Event event);
    void preStep(const ScreenHostProtocol::Event &event);
    void execute(const std::vector<ScreenHostProtocol::Action> &actions);
    void connected(bool refusing);
    void tearDown(std::optional<QString> reason);
    void armDeadline();
    RustDesk::Hash makeHash();
    void admit(const ScreenHostProtocol::Viewer &viewer);
    void startStreaming();
    void startVideo(int32_t index, RustDesk::VideoCodec codec);
    void pointerChanged(const ScreenPointerState &state, bool force);

    // Lets capture and encoder threads post to the queue only while it exists.
    struct QueueHandle {
        std::mutex lock;
        QObject *object = nullptr;
        bool alive = true;
        void post(std::function<void()> fn);
    };
    ScreenPost poster() const;

    const QUuid m_id;
    ScreenHostSessionQueue m_queue;
    std::shared_ptr<QueueHandle> m_queueHandle = std::make_shared<QueueHandle>();
    std::shared_ptr<ScreenHostContext> m_context;
    std::weak_ptr<ScreenHost> m_host;
    const ScreenHostPeer m_peer;
    mutable std::mutex m_lock;
    Stage m_stage = Stage::signingIn; // under m_lock
    std::optional<ViewerKey> m_key;   // under m_lock

    std::optional<ScreenHostProtocol> m_machine;
    std::deque<ScreenHostProtocol::Event> m_pendingEvents;
    bool m_handling = false;
    QTimer *m_deadlineTimer = nullptr;
    bool m_tornDown = false;
    int m_signInGeneration = 0;
    bool m_joined = false;

    ScreenHostConnection m_connection;
    ScreenHostVideo m_video;
    ScreenHostInput m_input;
};

} // namespace kestrow

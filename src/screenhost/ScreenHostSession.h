#pragma once

#include "screenhost/ScreenHostConnection.h"
#include "screenhost/ScreenHostContext.h"
#include "screenhost/ScreenHostInput.h"
#include "screenhost/ScreenStreamPacer.h"
#include "screenhost/ScreenHostSessionQueue.h"
#include "screenhost/ScreenVideoEncoder.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <deque>
#include <memory>
#include <mutex>

namespace kestrow {

class ScreenHost;

// One viewer connection: its socket, its protocol machine and everything it
// needs to sign a viewer in, stream the screen and take its input. All its
// work runs in order on its own queue (a QObject on a host queue thread).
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

    // Protocol plumbing.
    void post(ScreenHostProtocol::Event event);
    void preStep(const ScreenHostProtocol::Event &event);
    void execute(const std::vector<ScreenHostProtocol::Action> &actions);
    void enqueue(const RustDesk::Message &message, Outgoing::Kind kind) { m_connection.enqueue(message, kind); }
    void connected(bool refusing);
    void tearDown(std::optional<QString> reason);
    void armDeadline();
    RustDesk::Hash makeHash();

    // Media path.
    void admit(const ScreenHostProtocol::Viewer &viewer);
    std::shared_ptr<ScreenVideoEncoder> makeEncoder(RustDesk::VideoCodec codec, ScreenPixelSize size);
    void startCaptureWhenAwake();
    void startCapture();
    void captureFrame(const ScreenFrame &frame, int generation);
    void captureStopped(ScreenCaptureStop stop, int generation);
    bool adoptDisplay(const ScreenDisplay &display);
    void startStreaming();
    void pumpVideo();
    void sendProbe(int64_t stamp);
    int64_t nextProbeStamp();
    void encoded(const ScreenVideoEncoder::Outcome &outcome, const std::shared_ptr<ScreenVideoEncoder> &encoder, int epoch);
    void encoderFailed(int status);
    void stopVideo();
    void startVideo(int32_t index, RustDesk::VideoCodec codec);
    void switchCodec(RustDesk::VideoCodec codec);
    void displaysChangedOnQueue(std::vector<ScreenDisplay> list);
    bool viewerDecodesH264() const { return m_decoding && m_decoding->h264 == 1; }
    void stopSource();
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
    QTimer *m_deadlineTimer = nullptr, *m_pacerTimer = nullptr, *m_captureStartTimer = nullptr;
    bool m_tornDown = false;
    ScreenHostConnection m_connection;

    std::optional<ScreenHostProtocol::Viewer> m_viewer;
    int m_signInGeneration = 0;
    std::optional<RustDesk::SupportedDecoding> m_decoding;
    bool m_isStreaming = false;
    bool m_joined = false;
    std::optional<ScreenDisplay> m_display;
    int32_t m_displayIndex = 0;
    std::unique_ptr<ScreenFrameSource> m_source;
    int m_captureGeneration = 0;
    bool m_awaitingFirstPicture = false;
    std::optional<double> m_lastWake;
    std::optional<double> m_captureRestartedAt;
    std::shared_ptr<const ScreenPicture> m_held;
    std::shared_ptr<ScreenVideoEncoder> m_encoder;
    int m_videoEpoch = 0;
    bool m_encoderRebuilt = false;
    bool m_fellBackToH264 = false;
    std::optional<ScreenStreamPacer> m_pacer;
    int64_t m_lastProbe = 0;
    bool m_pointerFallback = false; // the pointer is drawn into the picture
    ScreenHostInput m_input;
};

} // namespace kestrow

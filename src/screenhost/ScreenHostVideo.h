#pragma once

#include "screenhost/ScreenHostConnection.h"
#include "screenhost/ScreenHostContext.h"
#include "screenhost/ScreenHostSessionQueue.h"
#include "screenhost/ScreenStreamPacer.h"
#include "screenhost/ScreenVideoEncoder.h"

#include <QRectF>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// One viewer session's video, on the session's queue: the capture of the
// display in use (woken first when asleep, restarted after a failure at most
// once in 30 s), the display changes, the encoder (rebuilt once after a
// failure, HEVC falling back to H.264) and the pacing loop that decides when
// the held picture is encoded and when a delay probe goes out. Frames and
// probes go out through the connection; outcomes the protocol must know go to
// the session as events.
class ScreenHostVideo {
public:
    struct Links {
        std::function<void(ScreenHostProtocol::Event)> post;
        // The display in use moved or changed size: input follows it.
        std::function<void(QRectF)> displayMoved;
    };

    ScreenHostVideo(const ScreenHostSessionQueue &queue, ScreenPost post, std::shared_ptr<ScreenHostContext> context,
                    ScreenHostConnection &connection, Links links);
    // On the queue thread, before anything arrives.
    void makeTimers();

    void setViewer(const ScreenHostProtocol::Viewer &viewer) { m_viewer = viewer; }
    void setDecoding(std::optional<RustDesk::SupportedDecoding> decoding);
    // HEVC failed and H.264 took its place, which the viewer no longer decodes.
    bool lostH264Fallback() const { return m_fellBackToH264 && !viewerDecodesH264(); }
    // The host admitted the viewer: wake the displays, make the encoder, capture the first display.
    void startFirstCapture();
    bool canStream() const { return m_viewer && m_encoder && m_display; }
    void startStreaming();
    bool streaming() const { return m_isStreaming; }
    const std::optional<ScreenHostProtocol::Viewer> &viewer() const { return m_viewer; }
    const std::shared_ptr<ScreenVideoEncoder> &encoder() const { return m_encoder; }
    const std::optional<ScreenDisplay> &display() const { return m_display; }
    // Draws the pointer into the picture (when no cursor shape can be sent).
    void setPointerFallback(bool fallback);

    void pumpVideo();
    void echoed(int64_t time);
    void requestKeyFrame();
    // False (capture failure posted) when the display or an encoder for it is missing.
    bool startVideo(int32_t index, RustDesk::VideoCodec codec);
    void switchCodec(RustDesk::VideoCodec codec);
    void stopVideo();
    void displaysChanged(std::vector<ScreenDisplay> list);
    void tearDown();

private:
    std::shared_ptr<ScreenVideoEncoder> makeEncoder(RustDesk::VideoCodec codec, ScreenPixelSize size);
    void startCaptureWhenAwake();
    void startCapture();
    void captureFrame(const ScreenFrame &frame, int generation);
    void captureStopped(ScreenCaptureStop stop, int generation);
    bool adoptDisplay(const ScreenDisplay &display);
    void sendProbe(int64_t stamp);
    int64_t nextProbeStamp();
    void encoded(const ScreenVideoEncoder::Outcome &outcome, const std::shared_ptr<ScreenVideoEncoder> &encoder, int epoch);
    void encoderFailed(int status);
    bool viewerDecodesH264() const { return m_decoding && m_decoding->h264 == 1; }
    void stopSource();

    const ScreenHostSessionQueue &m_queue;
    const ScreenPost m_post; // capture and encoder threads post to the queue through it
    std::shared_ptr<ScreenHostContext> m_context;
    ScreenHostConnection &m_connection;
    Links m_links;
    QTimer *m_pacerTimer = nullptr, *m_captureStartTimer = nullptr;
    bool m_tornDown = false;

    std::optional<ScreenHostProtocol::Viewer> m_viewer;
    std::optional<RustDesk::SupportedDecoding> m_decoding;
    bool m_isStreaming = false;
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
};

} // namespace kestrow

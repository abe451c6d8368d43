#include "screenhost/ScreenVideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrow {

int64_t ScreenVideoEncoder::averageBitRate(int width, int height, RustDesk::VideoCodec codec)
{
    const double raw = double(width) * double(height) * 30 * (codec == RustDesk::VideoCodec::h265 ? 0.05 : 0.08);
    if (raw <= 1500000)
        return 1500000;
    return int64_t(std::round(std::min(raw, 16000000.0)));
}

struct ScreenVideoEncoder::Impl {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    SwsContext *sws = nullptr;
    int swsW = 0, swsH = 0;
    ScreenPost post;
    std::function<double()> clock;

    std::mutex lock;
    std::condition_variable wake;
    bool invalidated = false, quit = false;
    std::optional<double> start;
    int64_t lastPTS = -1;
    struct Job {
        std::shared_ptr<const ScreenPicture> picture;
        bool forceKey;
        int64_t pts;
        std::function<void(Outcome)> completion;
    };
    std::optional<Job> job;
    std::thread worker;

    ~Impl()
    {
        {
            std::lock_guard g(lock);
            quit = true;
        }
        wake.notify_all();
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach(); // the last holder let go on the worker itself
            else
                worker.join();
        }
        sws_freeContext(sws);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }

    void deliver(const std::function<void(Outcome)> &completion, Outcome outcome)
    {
        post([completion, outcome = std::move(outcome)] { completion(outcome); });
    }

    Outcome run(const Job &j)
    {
        const ScreenPicture &p = *j.picture;
        sws = sws_getCachedContext(sws, p.width, p.height, AV_PIX_FMT_BGR0, ctx->width, ctx->height, AV_PIX_FMT_YUV420P,
                                   (p.width == ctx->width && p.height == ctx->height) ? SWS_POINT : SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
        if (!sws || av_frame_make_writable(frame) < 0)
            return {Outcome::Kind::failed, {}, kMalfunction};
        const uint8_t *src[1] = {p.pixels};
        const int srcStride[1] = {p.stride};
        sws_scale(sws, src, srcStride, 0, p.height, frame->data, frame->linesize);
        frame->pts = j.pts;
        frame->pict_type = j.forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        int rc = avcodec_send_frame(ctx, frame);
        if (rc < 0)
            return {Outcome::Kind::failed, {}, rc};
        rc = avcodec_receive_packet(ctx, packet);
        if (rc == AVERROR(EAGAIN))
            return {Outcome::Kind::dropped, {}, 0};
        if (rc < 0)
            return {Outcome::Kind::failed, {}, rc};
        RustDesk::EncodedFrame out;
        out.data = QByteArray(reinterpret_cast<const char *>(packet->data), packet->size);
        out.key = packet->flags & AV_PKT_FLAG_KEY;
        out.pts = j.pts;
        av_packet_unref(packet);
        if (out.data.isEmpty())
            return {Outcome::Kind::failed, {}, kMalfunction};
        return {Outcome::Kind::encoded, std::move(out), 0};
    }

    void loop()
    {
        std::unique_lock g(lock);
        while (true) {
            wake.wait(g, [this] { return quit || job; });
            if (quit)
                return;
            Job j = std::move(*job);
            job.reset();
            g.unlock();
            Outcome o = run(j);
            j.picture.reset(); // the capture may reuse the buffer now
            deliver(j.completion, std::move(o));
            g.lock();
        }
    }
};

std::expected<std::shared_ptr<ScreenVideoEncoder>, ScreenVideoEncoder::Unavailable>
ScreenVideoEncoder::create(RustDesk::VideoCodec codec, int width, int height, bool allowsH264Fallback, ScreenPost post,
                           std::function<double()> clock)
{
    // HEVC is not offered on this platform: only H.264, or H.264 in its place.
    if (codec == RustDesk::VideoCodec::h265 && !allowsH264Fallback)
        return std::unexpected(Unavailable{kNoEncoder, QStringLiteral("no HEVC encoder")});
    if (codec != RustDesk::VideoCodec::h264 && codec != RustDesk::VideoCodec::h265)
        return std::unexpected(Unavailable{kNoEncoder, QStringLiteral("no encoder for this codec")});
    if (width < 2 || height < 2 || width % 2 || height % 2)
        return std::unexpected(Unavailable{kParameterError, QStringLiteral("bad picture size")});
    // libx264's statistics at every close are noise for this application.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_WARNING)
            av_log_set_level(AV_LOG_WARNING);
    });
    const AVCodec *c = avcodec_find_encoder_by_name("libx264");
    if (!c)
        return std::unexpected(Unavailable{kNoEncoder, QStringLiteral("libx264 is not available")});

    auto impl = std::make_shared<Impl>();
    impl->post = std::move(post);
    impl->clock = std::move(clock);
    impl->ctx = avcodec_alloc_context3(c);
    const int64_t rate = averageBitRate(width, height, RustDesk::VideoCodec::h264);
    AVCodecContext *ctx = impl->ctx;
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 1000};
    ctx->framerate = {30, 1};
    ctx->bit_rate = rate;
    ctx->rc_max_rate = rate;
    ctx->rc_buffer_size = int(rate / 2);
    ctx->gop_size = 1 << 30; // key frames come on request only
    ctx->max_b_frames = 0;
    ctx->thread_count = 0;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    if (int rc = avcodec_open2(ctx, c, nullptr); rc < 0)
        return std::unexpected(Unavailable{rc, QStringLiteral("libx264 would not open (%1)").arg(rc)});
    impl->frame = av_frame_alloc();
    impl->frame->format = AV_PIX_FMT_YUV420P;
    impl->frame->width = width;
    impl->frame->height = height;
    impl->packet = av_packet_alloc();
    if (av_frame_get_buffer(impl->frame, 0) < 0)
        return std::unexpected(Unavailable{kMalfunction, QStringLiteral("out of memory")});
    impl->worker = std::thread([raw = impl.get()] { raw->loop(); });

    std::shared_ptr<ScreenVideoEncoder> e(new ScreenVideoEncoder);
    e->m_size = {width, height};
    e->m_bitRate = rate;
    e->m_impl = std::move(impl);
    return e;
}

ScreenVideoEncoder::~ScreenVideoEncoder() { invalidate(); }

void ScreenVideoEncoder::encode(std::shared_ptr<const ScreenPicture> picture, bool forceKey,
                                std::function<void(Outcome)> completion)
{
    Impl &d = *m_impl;
    if (!picture || picture->width <= 0 || picture->height <= 0) {
        d.deliver(completion, {Outcome::Kind::failed, {}, kParameterError});
        return;
    }
    const double now = d.clock();
    std::unique_lock g(d.lock);
    if (d.invalidated || d.job) {
        g.unlock();
        d.deliver(completion, {Outcome::Kind::failed, {}, kInvalidated});
        return;
    }
    if (!d.start)
        d.start = now;
    const int64_t ms = int64_t(std::floor((now - *d.start) * 1000));
    d.lastPTS = std::max(ms, d.lastPTS + 1);
    d.job = Impl::Job{std::move(picture), forceKey, d.lastPTS, std::move(completion)};
    g.unlock();
    d.wake.notify_all();
}

void ScreenVideoEncoder::invalidate()
{
    if (!m_impl)
        return;
    std::lock_guard g(m_impl->lock);
    m_impl->invalidated = true;
}

} // namespace kestrow

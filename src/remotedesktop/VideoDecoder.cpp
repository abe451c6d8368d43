#include "remotedesktop/VideoDecoder.h"

#include <array>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <ctime>
#include <mutex>
#include <cstring>

namespace kestrow {

using RustDesk::VideoCodec;

// ------------------------------------------------------------ NAL units

bool hasAnnexBStartCode(const QByteArray &d)
{
    if (d.size() < 4)
        return false;
    auto p = reinterpret_cast<const uint8_t *>(d.constData());
    return (p[0] == 0 && p[1] == 0 && p[2] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

std::vector<QByteArray> splitAnnexB(const QByteArray &data)
{
    auto p = reinterpret_cast<const uint8_t *>(data.constData());
    const qsizetype n = data.size();
    std::vector<std::pair<qsizetype, qsizetype>> ranges; // [begin, end)
    qsizetype unitStart = -1;
    qsizetype i = 0;
    while (n - i >= 3) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (unitStart >= 0) {
                qsizetype end = i;
                while (end > unitStart && p[end - 1] == 0)
                    --end;
                ranges.emplace_back(unitStart, end);
            }
            unitStart = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (unitStart >= 0)
        ranges.emplace_back(unitStart, n);
    std::vector<QByteArray> units;
    for (auto [b, e] : ranges)
        if (e > b)
            units.emplace_back(data.constData() + b, e - b);
    return units;
}

std::optional<std::vector<QByteArray>> splitLengthPrefixed(const QByteArray &data)
{
    auto p = reinterpret_cast<const uint8_t *>(data.constData());
    const qsizetype n = data.size();
    std::vector<QByteArray> units;
    qsizetype at = 0;
    while (at < n) {
        if (n - at < 4)
            return std::nullopt;
        uint32_t len = uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
        at += 4;
        if (len == 0 || len > uint64_t(n - at))
            return std::nullopt;
        units.emplace_back(data.constData() + at, qsizetype(len));
        at += len;
    }
    return units;
}

// ------------------------------------------------------------ VP9 header

namespace {

class BitReader {
public:
    BitReader(const QByteArray &d) : m_d(reinterpret_cast<const uint8_t *>(d.constData())), m_bits(std::min<qsizetype>(d.size(), 16) * 8) {}
    std::optional<uint32_t> read(int n)
    {
        if (m_pos + n > m_bits)
            return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++m_pos)
            v = v << 1 | ((m_d[m_pos >> 3] >> (7 - (m_pos & 7))) & 1);
        return v;
    }

private:
    const uint8_t *m_d;
    qsizetype m_bits;
    qsizetype m_pos = 0;
};

} // namespace

std::optional<VP9FrameHeader> parseVP9FrameHeader(const QByteArray &data)
{
    if (data.isEmpty())
        return std::nullopt;
    BitReader r(data);
    VP9FrameHeader h;
#define VP9_READ(var, n)                                                                                     \
    auto var##Bits = r.read(n);                                                                              \
    if (!var##Bits)                                                                                          \
        return std::nullopt;                                                                                 \
    uint32_t var = *var##Bits
    VP9_READ(marker, 2);
    if (marker != 2)
        return std::nullopt;
    VP9_READ(low, 1);
    VP9_READ(high, 1);
    h.profile = int(high << 1 | low);
    if (h.profile == 3) {
        VP9_READ(reserved, 1);
        if (reserved)
            return std::nullopt;
    }
    VP9_READ(showExisting, 1);
    if (showExisting) {
        h.showExistingFrame = true;
        return h;
    }
    VP9_READ(frameType, 1);
    if (frameType == 1)
        return h;
    h.keyFrame = true;
    VP9_READ(showFrame, 1);
    VP9_READ(errorResilient, 1);
    (void)showFrame;
    (void)errorResilient;
    VP9_READ(sync, 24);
    if (sync != 0x498342)
        return std::nullopt;
    if (h.profile >= 2) {
        VP9_READ(twelve, 1);
        h.bitDepth = twelve ? 12 : 10;
    }
    VP9_READ(cs, 3);
    h.colorSpace = int(cs);
    bool odd = h.profile == 1 || h.profile == 3;
    if (cs != 7) {
        VP9_READ(range, 1);
        h.fullRange = range;
        if (odd) {
            VP9_READ(sx, 1);
            VP9_READ(sy, 1);
            VP9_READ(res, 1);
            if (res)
                return std::nullopt;
            h.subsamplingX = sx;
            h.subsamplingY = sy;
        }
    } else {
        h.fullRange = true;
        if (odd) {
            h.subsamplingX = h.subsamplingY = false;
            VP9_READ(res, 1);
            if (res)
                return std::nullopt;
        }
    }
    VP9_READ(w, 16);
    VP9_READ(hh, 16);
    h.width = int(w) + 1;
    h.height = int(hh) + 1;
#undef VP9_READ
    return h;
}

QByteArray vp9CodecConfiguration(const VP9FrameHeader &h)
{
    int chroma = h.subsamplingX ? (h.subsamplingY ? 1 : 2) : 3;
    int primaries = 6, transfer = 6, matrix = 6;
    if (h.colorSpace == 2)
        primaries = transfer = matrix = 1;
    else if (h.colorSpace == 5)
        primaries = 9, transfer = 1, matrix = 9;
    QByteArray c(12, '\0');
    c[0] = 1;
    c[4] = char(h.profile);
    c[6] = char(h.bitDepth * 16 + chroma * 2 + (h.fullRange ? 1 : 0));
    c[7] = char(primaries);
    c[8] = char(transfer);
    c[9] = char(matrix);
    return c;
}

// ------------------------------------------------------------ decoder

struct RemoteVideoDecoder::Session {
    AVCodecContext *ctx = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    std::array<QImage, 3> images;
    size_t nextImage = 0;
    ~Session()
    {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

RemoteVideoDecoder::RemoteVideoDecoder()
{
    // A peer's damaged stream would otherwise fill standard error with
    // libavcodec's complaints; its failures reach us as outcomes.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
}
RemoteVideoDecoder::~RemoteVideoDecoder() = default;

bool RemoteVideoDecoder::hasSession() const { return m_session != nullptr; }

void RemoteVideoDecoder::reset(bool keepParameterSets)
{
    m_session.reset();
    m_codec.reset();
    m_vp9Signature.reset();
    m_parameterSignature.clear();
    if (!keepParameterSets)
        m_parameterSets.clear();
    m_needsKeyFrame = true;
}

bool RemoteVideoDecoder::makeSession(VideoCodec codec)
{
    AVCodecID id = codec == VideoCodec::h264 ? AV_CODEC_ID_H264
                   : codec == VideoCodec::h265 ? AV_CODEC_ID_HEVC
                                               : AV_CODEC_ID_VP9;
    const AVCodec *decoder = avcodec_find_decoder(id);
    if (!decoder)
        return false;
    auto s = std::make_unique<Session>();
    s->ctx = avcodec_alloc_context3(decoder);
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (!s->ctx || !s->packet || !s->frame)
        return false;
    // One picture out per picture in: slice threads only, no frame delay.
    s->ctx->thread_type = FF_THREAD_SLICE;
    s->ctx->thread_count = 0;
    s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Damaged data is reported, not concealed, so that a key frame is asked for.
    s->ctx->err_recognition = AV_EF_EXPLODE;
    // Pictures are bounded before their buffers are allocated: a peer's
    // stream may state any size, and each reference picture costs its area.
    s->ctx->max_pixels = kMaxPixels;
    if (avcodec_open2(s->ctx, decoder, nullptr) < 0)
        return false;
    m_session = std::move(s);
    ++m_sessionsMade;
    return true;
}

RemoteVideoDecoder::Outcome RemoteVideoDecoder::decodeH26x(const QByteArray &data, bool key, bool hevc)
{
    const VideoCodec codec = hevc ? VideoCodec::h265 : VideoCodec::h264;
    std::vector<QByteArray> units;
    if (hasAnnexBStartCode(data))
        units = splitAnnexB(data);
    else if (auto split = splitLengthPrefixed(data))
        units = std::move(*split);
    if (units.empty())
        return Outcome::failed(codec);

    const std::vector<int> setTypes = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    const int delimiter = hevc ? 35 : 9;
    bool keyFrame = key;
    std::vector<const QByteArray *> slices;
    for (const QByteArray &u : units) {
        auto b = uint8_t(u[0]);
        int type = hevc ? (b >> 1) & 0x3f : b & 0x1f;
        if (std::find(setTypes.begin(), setTypes.end(), type) != setTypes.end()) {
            m_parameterSets[type] = u;
        } else if (type == delimiter) {
        } else {
            slices.push_back(&u);
            if (hevc ? (type >= 16 && type <= 21) : type == 5)
                keyFrame = true;
        }
    }
    std::vector<QByteArray> ordered;
    for (int t : setTypes)
        if (auto it = m_parameterSets.find(t); it != m_parameterSets.end())
            ordered.push_back(it->second);

    bool rebuilt = false;
    if (keyFrame) {
        if (ordered.size() < setTypes.size())
            return Outcome::of(OutcomeKind::needKeyFrame);
        if (!(m_session && ordered == m_parameterSignature)) {
            reset(true);
            m_codec = codec;
            if (!makeSession(codec))
                return Outcome::failed(codec);
            m_parameterSignature = ordered;
            rebuilt = true;
        }
        m_needsKeyFrame = false;
    }
    if (!keyFrame && m_needsKeyFrame)
        return Outcome::of(OutcomeKind::needKeyFrame);
    if (!m_session)
        return Outcome::of(OutcomeKind::needKeyFrame);
    if (slices.empty())
        return Outcome::of(OutcomeKind::skipped);

    // libavcodec reads Annex-B; a key frame carries its parameter sets in front,
    // so a fresh session learns them with the picture that needs them.
    QByteArray sample;
    static const char kStart[4] = {0, 0, 0, 1};
    if (keyFrame || rebuilt)
        for (const auto &ps : ordered)
            sample.append(kStart, 4).append(ps);
    for (const QByteArray *s : slices)
        sample.append(kStart, 4).append(*s);
    return decodeSample(sample, codec);
}

RemoteVideoDecoder::Outcome RemoteVideoDecoder::decodeVP9(const QByteArray &data)
{
    if (auto h = parseVP9FrameHeader(data); h && h->keyFrame) {
        if (h->width > kMaxSide || h->height > kMaxSide)
            return Outcome::failed(VideoCodec::vp9);
        QByteArray signature = vp9CodecConfiguration(*h);
        for (int v : {h->width, h->height}) {
            signature.append(char(uint8_t(v >> 8)));
            signature.append(char(uint8_t(v)));
        }
        if (!m_vp9Signature || *m_vp9Signature != signature || !m_session) {
            reset(false);
            m_codec = VideoCodec::vp9;
            if (!makeSession(VideoCodec::vp9))
                return Outcome::failed(VideoCodec::vp9);
            m_vp9Signature = signature;
        }
        m_needsKeyFrame = false;
    }
    if (m_needsKeyFrame || !m_session)
        return Outcome::of(OutcomeKind::needKeyFrame);
    return decodeSample(data, VideoCodec::vp9);
}

RemoteVideoDecoder::Outcome RemoteVideoDecoder::decodeSample(const QByteArray &bytes, VideoCodec codec)
{
    if (!m_session)
        return Outcome::of(OutcomeKind::needKeyFrame);
    Session &s = *m_session;
    if (av_new_packet(s.packet, int(bytes.size())) < 0)
        return Outcome::failed(codec);
    std::memcpy(s.packet->data, bytes.constData(), size_t(bytes.size()));
    int sent = avcodec_send_packet(s.ctx, s.packet);
    av_packet_unref(s.packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        m_needsKeyFrame = true;
        // Anything but damaged data means the decoder itself is unusable:
        // start afresh from the next key frame, parameter sets included.
        if (sent != AVERROR_INVALIDDATA)
            reset(false);
        return Outcome::failed(codec);
    }
    Outcome box = Outcome::of(OutcomeKind::skipped);
    for (;;) {
        int got = avcodec_receive_frame(s.ctx, s.frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            break;
        if (got < 0) {
            box = Outcome::failed(codec);
            break;
        }
        AVFrame *f = s.frame;
        if (f->width <= 0 || f->height <= 0 || f->width > kMaxSide || f->height > kMaxSide) {
            av_frame_unref(f);
            box = Outcome::failed(codec);
            break;
        }
        s.sws = sws_getCachedContext(s.sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!s.sws) {
            av_frame_unref(f);
            box = Outcome::failed(codec);
            break;
        }
        // Reuse a buffer of an earlier picture that nobody holds any more: the
        // viewer keeps the picture on show and maybe one waiting, so a few
        // buffers go round instead of a fresh allocation per picture.
        QImage *image = nullptr;
        for (QImage &candidate : s.images)
            if (candidate.isDetached() && candidate.width() == f->width && candidate.height() == f->height) {
                image = &candidate;
                break;
            }
        if (!image) {
            image = &s.images[s.nextImage];
            s.nextImage = (s.nextImage + 1) % s.images.size();
            *image = QImage(f->width, f->height, QImage::Format_RGB32);
        }
        uint8_t *dst[4] = {image->bits(), nullptr, nullptr, nullptr};
        int stride[4] = {int(image->bytesPerLine()), 0, 0, 0};
        sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, stride);
        av_frame_unref(f);
        box = Outcome::of(OutcomeKind::decoded);
        if (onFrame)
            onFrame(*image);
    }
    if (box.kind == OutcomeKind::failed)
        m_needsKeyFrame = true;
    return box;
}

// ------------------------------------------------------------ refresh and stream

bool RefreshLimiter::request()
{
    auto now = m_now();
    if (m_last && now - *m_last < std::chrono::seconds(1))
        return false;
    m_last = now;
    return true;
}

RemoteVideoStream::Result RemoteVideoStream::handle(const RustDesk::VideoFrame &frame)
{
    Result result;
    std::lock_guard guard(decoder.lock);
    if (m_display && *m_display != frame.display)
        decoder.reset(false);
    m_display = frame.display;
    if (!frame.codec)
        return result;
    if (m_codec && *m_codec != *frame.codec)
        decoder.reset(false);
    m_codec = frame.codec;
    bool wantsRefresh = false;
    for (const auto &f : frame.frames) {
        RemoteVideoDecoder::Outcome o;
        switch (*frame.codec) {
        case VideoCodec::h264: o = decoder.decodeH26x(f.data, f.key, false); break;
        case VideoCodec::h265: o = decoder.decodeH26x(f.data, f.key, true); break;
        case VideoCodec::vp9: o = decoder.decodeVP9(f.data); break;
        default: o = RemoteVideoDecoder::Outcome::failed(*frame.codec); break;
        }
        result.outcomes.push_back(o);
        if (o.kind == RemoteVideoDecoder::OutcomeKind::failed || o.kind == RemoteVideoDecoder::OutcomeKind::needKeyFrame)
            wantsRefresh = true;
    }
    if (wantsRefresh && m_limiter.request())
        result.refreshDisplay = frame.display;
    return result;
}

// ------------------------------------------------------------ codec offer

RustDesk::SupportedDecoding offeredDecoding(std::optional<bool> hevcSetting, const std::function<bool()> &measureHevc)
{
    RustDesk::SupportedDecoding d;
    d.h264 = 1;
    d.vp9 = 1;
    static std::once_flag once;
    static bool measured = false;
    bool hevc = false;
    if (hevcSetting) {
        hevc = *hevcSetting;
    } else if (measureHevc) {
        std::call_once(once, [&] { measured = measureHevc(); });
        hevc = measured;
    }
    d.h265 = hevc ? 1 : 0;
    return d;
}

bool decodesInRealTime(const std::vector<QByteArray> &frames, double fps,
                       const std::function<std::chrono::nanoseconds()> &cpuNow)
{
    if (frames.empty() || !(fps > 0))
        return false;
    auto now = cpuNow ? cpuNow : [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::nanoseconds(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    };
    RemoteVideoDecoder decoder;
    int decoded = 0;
    decoder.onFrame = [&](const QImage &) { ++decoded; };
    auto start = now();
    for (const auto &f : frames)
        decoder.decodeH26x(f, false, true);
    auto spent = now() - start;
    if (decoded == 0)
        return false;
    // Real time with room to spare: half the frame interval at most.
    return std::chrono::duration<double>(spent).count() / decoded <= 0.5 / fps;
}

} // namespace kestrow

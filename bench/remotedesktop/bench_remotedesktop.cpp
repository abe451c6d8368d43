// Remote-desktop figures:
// - decoding a 1080p H.264 clip of heavy motion and converting every picture
//   to BGRA, in CPU time per frame, beside the ffmpeg command decoding the
//   same clip to BGRA (`ffmpeg -benchmark -i clip -vf format=bgra -f null -`);
// - the frame decoder's throughput on a large stream of video messages, beside
//   memcpy of the same bytes in the same chunks.
// Usage: bench_remotedesktop [--frames N] [--only TEXT]
#include "remotedesktop/Messages.h"
#include "remotedesktop/VideoDecoder.h"
#include "remotedesktop/Wire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

using namespace kestrow;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool runFfmpeg(const QStringList &args, QString *stderrText = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin")} + args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", p.readAllStandardError().constData());
        return false;
    }
    if (stderrText)
        *stderrText = QString::fromUtf8(p.readAllStandardError());
    return true;
}

std::vector<QByteArray> accessUnits(const QByteArray &stream)
{
    const QByteArray mark("\x00\x00\x00\x01\x09", 5);
    std::vector<QByteArray> units;
    qsizetype at = stream.indexOf(mark);
    while (at >= 0) {
        qsizetype next = stream.indexOf(mark, at + mark.size());
        units.push_back(stream.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    return units;
}

void decodeFigure(int frames)
{
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("motion.h264"));
    // Temporal noise over a moving test pattern: every block changes every frame.
    if (!runFfmpeg({"-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=s=1920x1080:r=30,noise=alls=30:allf=t+u", "-frames:v", QString::number(frames),
                    "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-x264-params", "aud=1",
                    "-pix_fmt", "yuv420p", "-f", "h264", clip})) {
        printf("figure: rd_h264_1080p_decode_bgra FAILED: could not make the clip\n");
        return;
    }
    QFile f(clip);
    f.open(QIODevice::ReadOnly);
    const auto units = accessUnits(f.readAll());

    double bestOurs = 1e9, bestRef = 1e9;
    for (int round = 0; round < 3; ++round) {
        RemoteVideoDecoder decoder;
        int pictures = 0;
        qint64 checksum = 0;
        decoder.onFrame = [&](const QImage &image) {
            ++pictures;
            checksum += image.constBits()[image.sizeInBytes() / 2];
        };
        double start = cpuSeconds();
        for (const auto &u : units)
            decoder.decodeH26x(u, false, false);
        double spent = cpuSeconds() - start;
        if (pictures != int(units.size())) {
            printf("figure: rd_h264_1080p_decode_bgra FAILED: %d pictures of %zu\n", pictures, units.size());
            return;
        }
        bestOurs = std::min(bestOurs, spent / pictures);

        QString log;
        if (!runFfmpeg({"-benchmark", "-i", clip, "-vf", "format=bgra", "-f", "null", "-"}, &log))
            return;
        auto m = QRegularExpression(QStringLiteral("utime=([0-9.]+)s stime=([0-9.]+)s")).match(log);
        if (!m.hasMatch())
            return;
        bestRef = std::min(bestRef, (m.captured(1).toDouble() + m.captured(2).toDouble()) / double(units.size()));
        (void)checksum;
    }
    printf("figure: rd_h264_1080p_decode_bgra ours=%.2f ms/frame ref=%.2f ms/frame ratio=%.2f (CPU time, %zu frames)\n",
           bestOurs * 1e3, bestRef * 1e3, bestOurs / bestRef, units.size());
}

void framesFigure()
{
    // 2,000 video messages of 64 KiB pictures, about 128 MB framed.
    QByteArray stream;
    QRandomGenerator rng(7);
    QByteArray picture(64 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < picture.size(); i += 4)
        *reinterpret_cast<quint32 *>(picture.data() + i) = rng.generate();
    for (int i = 0; i < 2000; ++i) {
        RustDesk::VideoFrame v{RustDesk::VideoCodec::h264, {RustDesk::EncodedFrame{picture, i % 60 == 0, i}}, 0};
        QByteArray payload = RustDesk::Message(v).encode();
        RustDesk::appendFrameHeader(stream, payload.size());
        stream.append(payload);
    }
    constexpr qsizetype kChunk = 256 * 1024; // what the SSH reader hands over at most
    using clock = std::chrono::steady_clock;
    double bestOurs = 1e9, bestRef = 1e9, bestMessages = 1e9;
    // The copy's destination is touched beforehand, so memcpy pays no page faults.
    QByteArray copy(stream.size(), '\0');
    for (int round = 0; round < 5; ++round) {
        auto t0 = clock::now();
        RustDesk::FrameDecoder d(64 * 1024 * 1024);
        qint64 bytes = 0;
        int frames = 0;
        for (qsizetype at = 0; at < stream.size(); at += kChunk) {
            d.append(stream.constData() + at, std::min(kChunk, stream.size() - at));
            while (auto f = d.next()) {
                if (!f->has_value())
                    break;
                bytes += (*f)->size();
                ++frames;
            }
        }
        double ours = std::chrono::duration<double>(clock::now() - t0).count();
        if (frames != 2000 || bytes <= 0) {
            printf("figure: rd_frame_decoder_throughput FAILED: %d frames\n", frames);
            return;
        }
        bestOurs = std::min(bestOurs, ours);

        auto t1 = clock::now();
        for (qsizetype at = 0; at < stream.size(); at += kChunk)
            std::memcpy(copy.data() + at, stream.constData() + at, size_t(std::min(kChunk, stream.size() - at)));
        double ref = std::chrono::duration<double>(clock::now() - t1).count();
        if (copy.back() != stream.back())
            return;
        bestRef = std::min(bestRef, ref);

        // Frames and their messages together, as the inbound sequence does.
        auto t2 = clock::now();
        RustDesk::FrameDecoder d2(64 * 1024 * 1024);
        int messages = 0;
        for (qsizetype at = 0; at < stream.size(); at += kChunk) {
            d2.append(stream.constData() + at, std::min(kChunk, stream.size() - at));
            while (auto f = d2.next()) {
                if (!f->has_value())
                    break;
                messages += RustDesk::Message::decode(**f).has_value();
            }
        }
        bestMessages = std::min(bestMessages, std::chrono::duration<double>(clock::now() - t2).count());
        if (messages != 2000)
            return;
    }
    const double mb = double(stream.size()) / 1e6;
    printf("figure: rd_frame_decoder_throughput ours=%.0f MB/s ref=%.0f MB/s ratio=%.2f (memcpy, %.0f MB)\n",
           mb / bestOurs, mb / bestRef, bestRef / bestOurs, mb);
    printf("figure: rd_frames_and_messages_throughput ours=%.0f MB/s ref=%.0f MB/s ratio=%.2f (memcpy)\n",
           mb / bestMessages, mb / bestRef, bestRef / bestMessages);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int frames = 150;
    QString only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--only"))
            only = QString::fromLocal8Bit(argv[++i]);
    }
    if (only.isEmpty() || QStringLiteral("rd_h264_1080p_decode_bgra").contains(only))
        decodeFigure(frames);
    if (only.isEmpty() || QStringLiteral("rd_frame_decoder_throughput").contains(only))
        framesFigure();
    return 0;
}

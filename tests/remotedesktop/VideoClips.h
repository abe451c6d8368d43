#pragma once

// Video clips made at test time with Debian's ffmpeg command, cut into the
// per-frame units a RustDesk host sends. The cutting here is the tests' own
// (access unit delimiters, IVF records), independent of the decoder's.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace kestrow::test {

inline bool haveFfmpeg() { return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(); }

// Runs ffmpeg with the arguments and returns the output file's bytes.
inline std::optional<QByteArray> runFfmpeg(const QStringList &args, const QString &output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                                  QStringLiteral("error"), QStringLiteral("-y")} + args + QStringList{output});
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", p.readAll().constData());
        return std::nullopt;
    }
    QFile f(output);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

enum class ClipCodec { h264, hevc, vp9 };

// `frames` frames of one solid colour (an ffmpeg colour name).
inline std::optional<QByteArray> solidClip(const QString &dir, ClipCodec codec, const QString &colour, int frames,
                                           int width = 160, int height = 128)
{
    QStringList args = {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("color=c=%1:s=%2x%3:r=10").arg(colour).arg(width).arg(height),
                        QStringLiteral("-frames:v"), QString::number(frames), QStringLiteral("-pix_fmt"),
                        QStringLiteral("yuv420p")};
    QString out = QDir(dir).filePath(colour);
    switch (codec) {
    case ClipCodec::h264:
        args << QStringList{"-c:v", "libx264", "-tune", "zerolatency", "-x264-params", "aud=1", "-f", "h264"};
        out += QStringLiteral(".h264");
        break;
    case ClipCodec::hevc:
        args << QStringList{"-c:v", "libx265", "-tune", "zerolatency", "-x265-params", "aud=1:log-level=error",
                            "-f", "hevc"};
        out += QStringLiteral(".hevc");
        break;
    case ClipCodec::vp9:
        args << QStringList{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0",
                            "-f", "ivf"};
        out += QStringLiteral(".ivf");
        break;
    }
    return runFfmpeg(args, out);
}

// Cuts an Annex-B stream at its access unit delimiters (four-byte start code
// then the delimiter's first header byte).
inline std::vector<QByteArray> accessUnits(const QByteArray &stream, char delimiterByte)
{
    const QByteArray mark = QByteArray("\x00\x00\x00\x01", 4) + delimiterByte;
    std::vector<QByteArray> units;
    qsizetype at = stream.indexOf(mark);
    while (at >= 0) {
        qsizetype next = stream.indexOf(mark, at + mark.size());
        units.push_back(stream.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    return units;
}

// The same access unit with each NAL unit behind a 4-byte big-endian length.
inline QByteArray lengthPrefixed(const QByteArray &annexB)
{
    QByteArray out;
    qsizetype at = 0;
    auto nextStart = [&](qsizetype from) -> qsizetype {
        for (qsizetype i = from; i + 3 <= annexB.size(); ++i)
            if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1)
                return i;
        return -1;
    };
    at = nextStart(0);
    while (at >= 0) {
        qsizetype begin = at + 3;
        qsizetype next = nextStart(begin);
        qsizetype end = next < 0 ? annexB.size() : next;
        while (next >= 0 && end > begin && annexB[end - 1] == 0)
            --end;
        qsizetype n = end - begin;
        for (int shift : {24, 16, 8, 0})
            out.append(char(uint8_t(n >> shift)));
        out.append(annexB.mid(begin, n));
        at = next;
    }
    return out;
}

// The frames of an IVF file (32-byte header, then 12-byte record headers).
inline std::vector<QByteArray> ivfFrames(const QByteArray &ivf)
{
    std::vector<QByteArray> frames;
    qsizetype at = 32;
    while (at + 12 <= ivf.size()) {
        auto p = reinterpret_cast<const uint8_t *>(ivf.constData() + at);
        uint32_t n = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
        at += 12;
        if (at + n > ivf.size())
            break;
        frames.push_back(ivf.mid(at, n));
        at += n;
    }
    return frames;
}

} // namespace kestrow::test

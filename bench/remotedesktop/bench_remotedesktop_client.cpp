// The whole client path of the remote desktop: SSH channel → RustDesk frames
// → H.264 decode → BGRA → paint into the canvas, for a 1080p stream at 60
// frames a second from the scripted peer over the test host's sshd.
//
// Figures:
// - rd_client_1080p60_fps: pictures painted per second while the peer sends
//   at 60 (ref: the 60 the peer sends);
// - rd_client_cpu_per_frame: CPU time of this whole process (SSH, framing,
//   decoding, conversion, painting) per painted frame, beside
//   `ffmpeg -benchmark -i clip -vf format=bgra -f null -` on the same clip;
// - rd_glass_to_glass_latency: from the peer writing a frame to the canvas
//   painting it, read back from the canvas: each frame carries its index in
//   ten black or white boxes (median; ref: one frame interval).
//
// Needs root for the test host's sshd and the ffmpeg command; runs on
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
// Usage: bench_remotedesktop_client [--seconds N]
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "remotedesktop/client/RemoteDesktopCanvas.h"
#include "remotedesktop/client/RemoteDesktopClientModel.h"
#include "remotedesktop/client/RemoteDesktopScreen.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <sys/resource.h>
#include <time.h>

using namespace kestrow;
using Kind = RemoteDesktopClientModel::Phase::Kind;

namespace {

constexpr int kBits = 10, kBox = 40, kX0 = 40, kY0 = 40;

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool runFfmpeg(const QStringList &args, QString *log = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin")} + args);
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", p.readAllStandardError().constData());
        return false;
    }
    if (log)
        *log = QString::fromUtf8(p.readAllStandardError());
    return true;
}

// Counts the canvas's paints and reads the frame index back from what it painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(RemoteDesktopCanvas *canvas) : m_canvas(canvas) { canvas->installEventFilter(this); }
    int paints = 0;
    double lastPaint = 0;
    std::vector<std::pair<int, double>> seen; // index, monotonic time painted
    bool sample = true;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() != QEvent::Paint || m_grabbing || !m_canvas->model()
            || m_canvas->model()->renderer().lastFrame().isNull())
            return false;
        // Only paints that show a new picture count (a cursor move repaints too).
        const qint64 key = m_canvas->model()->renderer().lastFrame().cacheKey();
        if (key == m_lastKey)
            return false;
        m_lastKey = key;
        ++paints;
        lastPaint = monotonicSeconds();
        if (sample && !m_pending) {
            m_pending = true;
            const double at = monotonicSeconds();
            // After this paint: read the boxes back from the canvas.
            QTimer::singleShot(0, this, [this, at] {
                m_pending = false;
                const auto g = m_canvas->videoGeometry();
                if (!g)
                    return;
                const double s = g->video.width() / g->display.width();
                // Only the band of boxes is grabbed, so reading back costs little.
                const QRect band = QRectF(g->video.left() + kX0 * s, g->video.top() + kY0 * s, kBits * kBox * s,
                                          kBox * s)
                                       .toAlignedRect();
                m_grabbing = true;
                const QImage img = m_canvas->grab(band).toImage();
                m_grabbing = false;
                const double dpr = img.width() / double(band.width());
                int index = 0;
                for (int b = 0; b < kBits; ++b) {
                    const QPointF p((b * kBox + kBox / 2.0) * s, kBox / 2.0 * s);
                    if (qGray(img.pixel((p * dpr).toPoint())) > 128)
                        index |= 1 << b;
                }
                seen.emplace_back(index, at);
            });
        }
        return false;
    }

private:
    RemoteDesktopCanvas *m_canvas;
    bool m_pending = false;
    bool m_grabbing = false;
    qint64 m_lastKey = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 8;
    for (int i = 1; i + 1 < argc; ++i)
        if (QString::fromLatin1(argv[i]) == QLatin1String("--seconds"))
            seconds = std::max(2, atoi(argv[i + 1]));
    const int frames = seconds * 60;

    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("clip.h264"));
    // testsrc2's moving pattern with the frame index in ten boxes on a black band.
    QString filter = QStringLiteral("drawbox=x=%1:y=%2:w=%3:h=%4:color=black:t=fill")
                         .arg(kX0 - 8).arg(kY0 - 8).arg(kBits * kBox + 16).arg(kBox + 16);
    for (int b = 0; b < kBits; ++b)
        filter += QStringLiteral(",drawbox=x=%1:y=%2:w=%3:h=%3:color=white:t=fill:enable='gte(mod(n\\,%4)\\,%5)'")
                      .arg(kX0 + b * kBox + 4).arg(kY0 + 4).arg(kBox - 8).arg(2 << b).arg(1 << b);
    if (!runFfmpeg({"-y", "-f", "lavfi", "-i", QStringLiteral("testsrc2=size=1920x1080:rate=60"), "-frames:v",
                    QString::number(frames), "-vf", filter + QStringLiteral(",format=yuv420p"), "-c:v", "libx264",
                    "-preset", "veryfast", "-tune", "zerolatency", "-x264-params",
                    QStringLiteral("keyint=%1:aud=1:bframes=0").arg(frames), "-bsf:v", "h264_mp4toannexb", "-f",
                    "h264", clip}))
        return 1;

    // The reference: ffmpeg decoding the same clip to BGRA, best of three.
    double refPerFrame = 1e9;
    for (int run = 0; run < 3; ++run) {
        QString log;
        if (!runFfmpeg({"-benchmark", "-i", clip, "-vf", "format=bgra", "-f", "null", "-"}, &log))
            return 1;
        auto m = QRegularExpression(QStringLiteral("utime=([0-9.]+)s stime=([0-9.]+)s")).match(log);
        if (m.hasMatch())
            refPerFrame = std::min(refPerFrame, (m.captured(1).toDouble() + m.captured(2).toDouble()) / frames);
    }

    auto started = test::TestHost::start();
    if (!started) {
        fprintf(stderr, "no test host: %s\n", qPrintable(started.error().message));
        return 1;
    }
    std::unique_ptr<test::TestHost> host = std::move(*started);
    auto client = test::connectByPassword(*host, dir.filePath(QStringLiteral("known_hosts.json")));
    if (!client) {
        fprintf(stderr, "ssh: %s\n", qPrintable(client.error().message));
        return 1;
    }

    QJsonObject settings{{"password", "bench"},     {"width", 1920}, {"height", 1080}, {"video", clip},
                         {"fps", 60},               {"loop", false}, {"log", dir.filePath("peer.log")},
                         {"send_log", dir.filePath("sent.log")}};
    QFile config(dir.filePath(QStringLiteral("peer.json")));
    config.open(QIODevice::WriteOnly);
    config.write(QJsonDocument(settings).toJson());
    config.close();
    QProcess peer;
    peer.start(QStringLiteral("python3"), {QStringLiteral(KESTROW_RUSTDESK_PEER), QStringLiteral("desktop"), config.fileName()});
    if (!peer.waitForReadyRead(30000))
        return 1;
    const int port = peer.readLine().trimmed().toInt();

    auto keychain = std::make_shared<InMemoryKeychain>();
    (void)keychain->write(QStringLiteral("Kestrow.rustdesk.bench"), QStringLiteral("bench"));
    RemoteDesktopModel::Setup setup;
    setup.ssh = *client;
    setup.hostLabel = QStringLiteral("bench");
    setup.credentials = std::make_shared<RemoteDesktopCredentials>(QStringLiteral("Kestrow.rustdesk.bench"));
    setup.fixedPort = port;
    RemoteDesktopClientModel::Services services;
    services.keychain = keychain;
    services.defaults = UserDefaults::inMemory();
    RemoteDesktopClientModel model(std::move(setup), services);
    QMainWindow window;
    auto *screen = new RemoteDesktopScreen(&model, {}, nullptr, nullptr, services.defaults);
    window.setCentralWidget(screen);
    window.show();
    // The canvas gets exactly the picture's size, so painting copies without scaling.
    window.resize(1920, 1200);

    QElapsedTimer clock;
    clock.start();
    PaintWatch *watch = nullptr;
    double cpuStart = 0, wallStart = 0;
    int paintsAtStart = 0;
    // Waits for events as the application's loop does; the tick only wakes the checks below.
    QTimer tick;
    tick.start(20);
    while (clock.elapsed() < (seconds + 60) * 1000) {
        app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (!watch && screen->canvas()) {
            const int bar = window.height() - screen->canvas()->height();
            window.resize(1920, 1080 + bar);
            watch = new PaintWatch(screen->canvas());
        }
        if (watch && watch->paints > 0 && wallStart == 0) {
            cpuStart = cpuSeconds();
            wallStart = monotonicSeconds();
            paintsAtStart = watch->paints;
        }
        if (model.phase().kind == Kind::failed || model.phase().kind == Kind::ended)
            break;
        // The peer has sent every frame when its log says so; a little grace for the last ones.
        if (wallStart > 0 && monotonicSeconds() - wallStart > seconds + 1.0)
            break;
    }
    const double cpu = cpuSeconds() - cpuStart;
    if (!watch || wallStart == 0) {
        fprintf(stderr, "no picture (phase %d)\n", int(model.phase().kind));
        return 1;
    }
    const int painted = watch->paints - paintsAtStart;
    std::map<int, double> sent;
    QFile sentLog(dir.filePath(QStringLiteral("sent.log")));
    sentLog.open(QIODevice::ReadOnly);
    for (const QByteArray &line : sentLog.readAll().split('\n')) {
        const auto parts = line.split(' ');
        if (parts.size() == 2)
            sent.emplace(parts[0].toInt(), parts[1].toDouble());
    }
    std::vector<double> latencies;
    for (const auto &[index, at] : watch->seen)
        if (auto it = sent.find(index); it != sent.end() && at >= it->second)
            latencies.push_back((at - it->second) * 1000);
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    // From the first new picture painted to the last one.
    const double fps = watch->lastPaint > wallStart ? painted / (watch->lastPaint - wallStart) : 0;
    const double perFrame = cpu / std::max(1, painted);
    printf("figure: rd_client_1080p60_fps ours=%.1f fps ref=60.0 fps ratio=%.2f (%d painted, %llu dropped before paint)\n",
           fps, fps / 60.0, painted, (unsigned long long)model.renderer().droppedFrames());
    printf("figure: rd_client_cpu_per_frame ours=%.2f ms/frame ref=%.2f ms/frame ratio=%.2f (whole process; ref: ffmpeg to BGRA)\n",
           perFrame * 1000, refPerFrame * 1000, perFrame / refPerFrame);
    printf("figure: rd_glass_to_glass_latency ours=%.1f ms ref=%.1f ms ratio=%.2f (median of %zu; ref: one frame interval)\n",
           median, 1000.0 / 60, median / (1000.0 / 60), latencies.size());
    model.stop();
    peer.kill();
    peer.waitForFinished();
    (*client)->close();
    return 0;
}

// Capture and encode of a 1920x1080 X screen against ffmpeg's x11grab with
// libx264 (ultrafast, zero latency, the same bit-rate cap), in the same run:
// frames a second and CPU under heavy change (a program redrawing the whole
// screen every frame), and CPU on a static screen.
//   bench_screenhost [--seconds N]
#include "platform/ScreenCapture.h"
#include "platform/ScreenDisplay.h"
#include "screenhost/ScreenVideoEncoder.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace kestrow;

namespace {

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

pid_t spawn(const std::vector<std::string> &args, int stdoutFd = -1, int stderrFd = -1)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string readLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Tasks posted by the capture and the encoder, run on the main thread.
struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    ScreenPost poster()
    {
        return [this](std::function<void()> f) {
            {
                std::lock_guard g(lock);
                tasks.push_back(std::move(f));
            }
            wake.notify_one();
        };
    }
    void runUntil(double end)
    {
        while (now() < end) {
            std::unique_lock g(lock);
            wake.wait_for(g, std::chrono::milliseconds(20), [this] { return !tasks.empty(); });
            while (!tasks.empty()) {
                auto f = std::move(tasks.front());
                tasks.pop_front();
                g.unlock();
                f();
                g.lock();
            }
        }
    }
};

struct Result {
    double fps = 0, cpu = 0;
};

// Our capture at up to 60 a second and one encode at a time of the newest picture.
Result ours(double seconds)
{
    Queue q;
    const auto displays = x11Displays();
    if (displays.empty())
        return {};
    const ScreenDisplay d = displays.front();
    auto encoder = ScreenVideoEncoder::create(RustDesk::VideoCodec::h264, d.encodingSize().width, d.encodingSize().height,
                                              true, q.poster(), now);
    if (!encoder)
        return {};
    auto source = makeX11ScreenCapture(60);
    std::shared_ptr<const ScreenPicture> held;
    bool encoding = false, first = true;
    int frames = 0;
    std::function<void()> next = [&] {
        if (encoding || !held)
            return;
        encoding = true;
        auto pic = std::exchange(held, nullptr);
        (*encoder)->encode(pic, std::exchange(first, false), [&](const ScreenVideoEncoder::Outcome &o) {
            encoding = false;
            if (o.kind == ScreenVideoEncoder::Outcome::Kind::encoded)
                ++frames;
            next();
        });
    };
    const double cpu0 = cpuSeconds(RUSAGE_SELF), t0 = now();
    source->start(d, d.encodingSize(), false, q.poster(),
                  [&](ScreenFrame f) {
                      if (f.picture) {
                          held = f.picture;
                          next();
                      }
                  },
                  [](ScreenCaptureStop) {});
    q.runUntil(t0 + seconds);
    source->stop();
    const double elapsed = now() - t0;
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    q.runUntil(now() + 0.3); // let the last encode finish
    return {frames / elapsed, 100 * cpu / elapsed};
}

Result ffmpeg(const std::string &display, double seconds, int64_t rate)
{
    char path[] = "/tmp/kestrow-bench-ffmpeg-XXXXXX";
    const int log = mkstemp(path);
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN), t0 = now();
    pid_t pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-f", "x11grab", "-framerate", "60",
                       "-video_size", "1920x1080", "-i", display, "-t", std::to_string(seconds), "-c:v", "libx264",
                       "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", std::to_string(rate),
                       "-maxrate", std::to_string(rate), "-bufsize", std::to_string(rate / 2), "-fps_mode", "passthrough",
                       "-f", "null", "-"},
                      -1, log);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    const double elapsed = now() - t0;
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    lseek(log, 0, SEEK_SET);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(log, buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(log);
    unlink(path);
    // The last progress report: "frame= 123 fps=...".
    int frames = 0;
    for (size_t at = text.find("frame="); at != std::string::npos; at = text.find("frame=", at + 1))
        frames = std::atoi(text.c_str() + at + 6);
    // ffmpeg spends part of the time starting up; count the capture time only.
    return {frames / seconds, 100 * cpu / elapsed};
}

void figure(const char *name, double ours, double ref, const char *unit)
{
    std::printf("figure: %s ours=%.1f %s ref=%.1f %s ratio=%.2f\n", name, ours, unit, ref, unit, ref > 0 ? ours / ref : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);

    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
    close(fds[1]);
    const std::string display = ":" + readLine(fds[0]);
    if (xvfb <= 0 || display == ":") {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);

    int painterOut[2];
    if (pipe(painterOut) != 0)
        return 1;
    const pid_t painter = spawn({KESTROW_SCREEN_PAINTER}, painterOut[1]);
    close(painterOut[1]);
    readLine(painterOut[0]); // "ready"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int64_t rate = ScreenVideoEncoder::averageBitRate(1920, 1080, RustDesk::VideoCodec::h264);
    const Result heavyRef = ffmpeg(display, seconds, rate);
    const Result heavyOurs = ours(seconds);
    figure("screen_heavy_change_fps", heavyOurs.fps, heavyRef.fps, "fps");
    figure("screen_heavy_change_cpu", heavyOurs.cpu, heavyRef.cpu, "%core");

    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Result staticRef = ffmpeg(display, seconds, rate);
    const Result staticOurs = ours(seconds);
    // On a still screen we look for damage 60 times a second and encode only
    // what changed (the first picture); ffmpeg grabs and encodes every frame.
    figure("screen_static_cpu", staticOurs.cpu, staticRef.cpu, "%core");
    figure("screen_static_encoded_fps", staticOurs.fps, staticRef.fps, "fps");

    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return 0;
}

// Time from process start to the first painted main window, and the idle
// resident memory after it, for Kestrow beside a minimal Qt Widgets program.
// Run it on a display: bash tests/support/run-under-xvfb.sh build/bench/app/bench_app_startup
#include "../support/ResidentMemory.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    double startMs = 0;
    double rssKiB = 0;
};

// One run: start, wait for "painted", let it idle, read its memory, end it.
bool runOnce(const QString &program, Sample &out)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        const QString dir = home.filePath(QString::fromLatin1(var));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QString::fromLatin1(var), dir);
    }
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    p.start(program, {});
    if (!p.waitForStarted(5000))
        return false;
    QByteArray output;
    while (!output.contains("painted\n")) {
        if (!p.waitForReadyRead(10000))
            return false;
        output += p.readAllStandardOutput();
    }
    out.startMs = double(clock.nsecsElapsed()) / 1e6;
    QThread::msleep(1000);
    out.rssKiB = kestrow::bench::residentKiB(p.processId());
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A display client of its own keeps a private Xvfb (-terminate) up between runs.
    QGuiApplication app(argc, argv);
    const QString dir = QCoreApplication::applicationDirPath();
    const QString ours = dir + QStringLiteral("/app_bench_ours");
    const QString reference = dir + QStringLiteral("/app_bench_reference");
    const int runs = 15;

    // A desktop session always has a session bus; without one, the first D-Bus
    // use (the menu bar's global-menu check) would autolaunch a bus mid-run.
    QProcess bus;
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--print-address=1")});
        if (bus.waitForStarted(5000) && bus.waitForReadyRead(5000))
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    }

    Sample warm;
    runOnce(ours, warm); // page cache and font cache
    runOnce(reference, warm);

    std::vector<double> oursStart, refStart, oursRss, refRss;
    for (int i = 0; i < runs; ++i) {
        Sample a, b;
        if (!runOnce(ours, a) || !runOnce(reference, b)) {
            std::fprintf(stderr, "a run did not paint its window\n");
            return 1;
        }
        oursStart.push_back(a.startMs);
        oursRss.push_back(a.rssKiB);
        refStart.push_back(b.startMs);
        refRss.push_back(b.rssKiB);
    }
    const double os = median(oursStart), rs = median(refStart);
    const double om = median(oursRss) / 1024.0, rm = median(refRss) / 1024.0;
    std::printf("figure: first_painted_window ours=%.1f ms ref=%.1f ms ratio=%.2f\n", os, rs, os / rs);
    bus.terminate();
    bus.waitForFinished(3000);
    std::printf("figure: idle_rss ours=%.1f MiB ref=%.1f MiB ratio=%.2f\n", om, rm, om / rm);
    return 0;
}

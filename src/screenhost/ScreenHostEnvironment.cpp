#include "screenhost/ScreenHostEnvironment.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <chrono>
#include <time.h>

namespace kestrow {

namespace {
double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Tells the desktop someone is active, so sleeping screens wake and stay on.
void simulateUserActivity()
{
    auto msg = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                              QStringLiteral("/org/freedesktop/ScreenSaver"),
                                              QStringLiteral("org.freedesktop.ScreenSaver"),
                                              QStringLiteral("SimulateUserActivity"));
    QDBusConnection::sessionBus().asyncCall(msg);
}
} // namespace

ScreenHostEnvironment ScreenHostEnvironment::live()
{
    auto layouts = makeX11KeyLayoutSource();
    ScreenHostEnvironment e;
    e.displays = [] { return x11Displays(); };
    e.watchDisplays = [](std::function<void()> onChange) { return watchX11Displays(std::move(onChange), 0.25); };
    e.makeFrameSource = [] { return makeX11ScreenCapture(60); };
    e.inputSink = makeXTestInputSink(layouts, [] { lockDesktopSession(); });
    e.pointer = ScreenPointerMonitor::make([](std::function<void(const ScreenPointerSample &)> onSample) {
        return makeX11PointerSampler(1.0 / 30, std::move(onSample));
    });
    e.screenRecordingAllowed = [] { return x11ScreenRecordingAllowed(); };
    e.inputControlAllowed = [] { return x11ScreenRecordingAllowed(); };
    e.hevcAvailable = false;
    e.keyboardLayout = [layouts] { return layouts->current(); };
    e.doubleClickInterval = [] { return 0.4; };
    e.clock = [] { return monotonicSeconds(); };
    e.wallClockMs = [] {
        return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    };
    e.wakeDisplays = [] { simulateUserActivity(); };
    e.displayIsAsleep = [](uint32_t) { return false; };
    return e;
}

} // namespace kestrow

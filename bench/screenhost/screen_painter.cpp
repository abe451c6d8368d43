// Redraws the whole screen every frame with a moving pattern, as fast as the
// X server takes it (about 60 a second): the heavy change the benchmark
// captures and encodes. Prints "ready" once its window is up.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main()
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 1;
    const int s = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, s), h = DisplayHeight(dpy, s);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window win = XCreateWindow(dpy, RootWindow(dpy, s), 0, 0, unsigned(w), unsigned(h), 0, 24, InputOutput,
                               DefaultVisual(dpy, s), CWOverrideRedirect, &a);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    std::vector<uint32_t> pixels(size_t(w) * size_t(h));
    XImage *img = XCreateImage(dpy, DefaultVisual(dpy, s), 24, ZPixmap, 0, reinterpret_cast<char *>(pixels.data()),
                               unsigned(w), unsigned(h), 32, w * 4);
    std::printf("ready\n");
    std::fflush(stdout);
    uint32_t seed = 1;
    for (int frame = 0;; ++frame) {
        const auto start = std::chrono::steady_clock::now();
        for (int y = 0; y < h; ++y) {
            uint32_t *row = pixels.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x) {
                // Moving gradients with a little noise: hard to predict, like video.
                seed = seed * 1664525u + 1013904223u;
                const uint32_t r = uint32_t(x + frame * 7) & 0xff, g = uint32_t(y + frame * 3) & 0xff;
                const uint32_t b = uint32_t((x ^ y) + frame) & 0xff;
                row[x] = ((r ^ (seed >> 29)) << 16) | (g << 8) | b;
            }
        }
        XPutImage(dpy, win, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XSync(dpy, False);
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667));
    }
}

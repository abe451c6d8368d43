// A stand-in for the user's desktop: one window over the whole screen that
// paints a new colour every few milliseconds and prints what input reaches it:
//   ready
//   click <button> <root x> <root y>
//   key <text typed, as UTF-8>
// Characters come from the keymap in force at the moment of the key press, so
// a key code remapped for the moment types its character.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <poll.h>

int main()
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | KeyPressMask | ExposureMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    bool ready = false;
    unsigned long colour = 0x204060;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    while (true) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            switch (e.type) {
            case MapNotify:
                if (!ready) {
                    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
                    ready = true;
                    std::printf("ready\n");
                    std::fflush(stdout);
                }
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&e.xmapping);
                break;
            case ButtonPress:
                std::printf("click %u %d %d\n", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
                std::fflush(stdout);
                break;
            case KeyPress: {
                KeySym sym = NoSymbol;
                char buf[8];
                XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
                const uint32_t cp = xkb_keysym_to_utf32(uint32_t(sym));
                if (cp >= 0x20) {
                    char utf8[8] = {};
                    xkb_keysym_to_utf8(uint32_t(sym), utf8, sizeof utf8);
                    std::printf("key %s\n", utf8);
                    std::fflush(stdout);
                }
                break;
            }
            default:
                break;
            }
        }
        // A changing picture, so the host always has something new to send.
        colour = (colour + 0x030507) & 0xffffff;
        XSetForeground(dpy, gc, colour);
        XFillRectangle(dpy, win, gc, 0, 0, unsigned(w), unsigned(h) / 2);
        XFlush(dpy);
        poll(&pfd, 1, 20);
    }
}

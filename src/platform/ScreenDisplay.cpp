#include "platform/ScreenDisplay.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace kestrow {

QString ScreenPixelSize::text() const { return QStringLiteral("%1\u00D7%2").arg(width).arg(height); }

ScreenPixelSize ScreenDisplay::encodingSize() const
{
    double w = bounds.width() * scale, h = bounds.height() * scale;
    const double longest = std::max(w, h);
    if (longest > 2560) {
        w *= 2560 / longest;
        h *= 2560 / longest;
    }
    auto even = [](double v) {
        const int r = int(std::round(v / 2)) * 2;
        return r < 3 ? 2 : r;
    };
    return {even(w), even(h)};
}

void sortDisplays(std::vector<ScreenDisplay> &displays, uint32_t primary)
{
    std::stable_sort(displays.begin(), displays.end(), [primary](const ScreenDisplay &a, const ScreenDisplay &b) {
        if ((a.id == primary) != (b.id == primary))
            return a.id == primary;
        if (a.bounds.x() != b.bounds.x())
            return a.bounds.x() < b.bounds.x();
        if (a.bounds.y() != b.bounds.y())
            return a.bounds.y() < b.bounds.y();
        return a.id < b.id;
    });
}

namespace {

std::vector<ScreenDisplay> listDisplays(xcb_connection_t *c)
{
    std::vector<ScreenDisplay> out;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return out;
    uint32_t primary = 0;
    if (auto *p = xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, screen->root), nullptr)) {
        primary = p->output;
        free(p);
    }
    auto *res = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    if (res) {
        const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        const int n = xcb_randr_get_screen_resources_current_crtcs_length(res);
        for (int i = 0; i < n; ++i) {
            auto *info = xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr);
            if (!info)
                continue;
            if (info->mode != XCB_NONE && info->width > 0 && info->height > 0 && info->num_outputs > 0) {
                const xcb_randr_output_t output = xcb_randr_get_crtc_info_outputs(info)[0];
                ScreenDisplay d;
                d.id = output;
                d.bounds = QRectF(info->x, info->y, info->width, info->height);
                if (auto *oi = xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, res->config_timestamp), nullptr)) {
                    d.name = QString::fromUtf8(reinterpret_cast<const char *>(xcb_randr_get_output_info_name(oi)),
                                               xcb_randr_get_output_info_name_length(oi));
                    free(oi);
                }
                // A CRTC that shows the same picture as one already listed is a mirror.
                const bool mirror = std::any_of(out.begin(), out.end(), [&](const ScreenDisplay &o) { return o.bounds == d.bounds; });
                if (!mirror)
                    out.push_back(d);
            }
            free(info);
        }
        free(res);
    }
    if (out.empty()) // no RandR: the whole root window is the one display
        out.push_back({0, QRectF(0, 0, screen->width_in_pixels, screen->height_in_pixels), 1.0, QString()});
    sortDisplays(out, primary);
    return out;
}

class X11DisplayWatch final : public ScreenDisplayWatch {
public:
    X11DisplayWatch(std::function<void()> onChange, double coalescing)
        : m_onChange(std::move(onChange)), m_coalescing(coalescing)
    {
        if (pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_conn) || m_wake[0] < 0)
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        xcb_randr_select_input(m_conn, screen->root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                                   | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_flush(m_conn);
        m_thread = std::thread([this] { run(); });
    }
    ~X11DisplayWatch() override
    {
        stop();
        xcb_disconnect(m_conn);
        if (m_wake[0] >= 0) {
            close(m_wake[0]);
            close(m_wake[1]);
        }
    }
    void stop() override
    {
        if (m_stopped.exchange(true))
            return;
        if (m_wake[1] >= 0)
            (void)!write(m_wake[1], "x", 1);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        bool pending = false;
        clock::time_point due{};
        pollfd fds[2] = {{xcb_get_file_descriptor(m_conn), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        while (!m_stopped) {
            int timeout = -1;
            if (pending)
                timeout = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count()));
            poll(fds, 2, timeout);
            if (m_stopped)
                break;
            if (xcb_connection_has_error(m_conn))
                break;
            while (xcb_generic_event_t *e = xcb_poll_for_event(m_conn)) {
                free(e);
                if (!pending) {
                    pending = true;
                    due = clock::now() + std::chrono::microseconds(int64_t(m_coalescing * 1e6));
                }
            }
            if (pending && clock::now() >= due) {
                pending = false;
                if (!m_stopped)
                    m_onChange();
            }
        }
    }

    std::function<void()> m_onChange;
    double m_coalescing;
    xcb_connection_t *m_conn = nullptr;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopped{false};
    std::thread m_thread;
};

} // namespace

std::vector<ScreenDisplay> x11Displays()
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    std::vector<ScreenDisplay> out;
    if (!xcb_connection_has_error(c))
        out = listDisplays(c);
    xcb_disconnect(c);
    return out;
}

std::unique_ptr<ScreenDisplayWatch> watchX11Displays(std::function<void()> onChange, double coalescing)
{
    return std::make_unique<X11DisplayWatch>(std::move(onChange), coalescing);
}

} // namespace kestrow

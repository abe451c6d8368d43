#include "platform/ScreenPointer.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kestrow {

namespace {

class X11PointerSampler final : public ScreenPointerSampler {
public:
    X11PointerSampler(double interval, std::function<void(const ScreenPointerSample &)> onSample)
        : m_interval(interval), m_onSample(std::move(onSample))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~X11PointerSampler() override
    {
        {
            std::lock_guard g(m_lock);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void setActive(bool active) override
    {
        {
            std::lock_guard g(m_lock);
            m_active = active;
        }
        m_wake.notify_all();
    }

private:
    void run()
    {
        xcb_connection_t *c = xcb_connect(nullptr, nullptr);
        bool usable = !xcb_connection_has_error(c);
        if (usable) {
            auto *v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
            usable = v != nullptr;
            free(v);
        }
        std::shared_ptr<const ScreenCursorRaster> last;
        const auto interval = std::chrono::microseconds(int64_t(m_interval * 1e6));
        std::unique_lock g(m_lock);
        while (!m_quit) {
            if (!m_active) {
                m_wake.wait(g, [this] { return m_quit || m_active; });
                continue;
            }
            g.unlock();
            ScreenPointerSample sample;
            if (usable) {
                if (auto *img = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr)) {
                    sample.position = QPointF(img->x, img->y);
                    if (!last || last->serial != img->cursor_serial) {
                        auto r = std::make_shared<ScreenCursorRaster>();
                        r->width = img->width;
                        r->height = img->height;
                        r->hotSpot = QPointF(img->xhot, img->yhot);
                        r->serial = img->cursor_serial;
                        const uint32_t *argb = xcb_xfixes_get_cursor_image_cursor_image(img);
                        const int n = xcb_xfixes_get_cursor_image_cursor_image_length(img);
                        r->premultiplied.resize(qsizetype(n) * 4);
                        auto *out = reinterpret_cast<uint8_t *>(r->premultiplied.data());
                        for (int i = 0; i < n; ++i) { // ARGB words to RGBA bytes
                            out[i * 4 + 0] = uint8_t(argb[i] >> 16);
                            out[i * 4 + 1] = uint8_t(argb[i] >> 8);
                            out[i * 4 + 2] = uint8_t(argb[i]);
                            out[i * 4 + 3] = uint8_t(argb[i] >> 24);
                        }
                        last = r;
                    }
                    sample.raster = last;
                    free(img);
                }
            }
            m_onSample(sample);
            g.lock();
            m_wake.wait_for(g, interval, [this] { return m_quit; });
        }
        g.unlock();
        xcb_disconnect(c);
    }

    double m_interval;
    std::function<void(const ScreenPointerSample &)> m_onSample;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_active = false, m_quit = false;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<ScreenPointerSampler> makeX11PointerSampler(double interval,
                                                            std::function<void(const ScreenPointerSample &)> onSample)
{
    return std::make_unique<X11PointerSampler>(interval, std::move(onSample));
}

} // namespace kestrow

#include "platform/ScreenInput.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace kestrow {

namespace ScreenInputFlags {
uint64_t ofModifierKey(uint16_t code)
{
    switch (code) {
    case 50: case 62: return shift;        // Shift_L, Shift_R
    case 37: case 105: return control;     // Control_L, Control_R
    case 64: case 108: return alt;         // Alt_L, Alt_R
    case 133: case 134: return super;      // Super_L, Super_R
    default: return 0;
    }
}
uint64_t ofKeys(const std::vector<uint16_t> &codes)
{
    uint64_t f = 0;
    for (uint16_t c : codes)
        f |= ofModifierKey(c);
    return f;
}
} // namespace ScreenInputFlags

bool ScreenInputTicket::admit(int count)
{
    std::lock_guard g(m_lock);
    if (m_cancelled)
        return false;
    m_queued += count;
    return true;
}

bool ScreenInputTicket::pauseIfBacklogged(std::function<void()> resume)
{
    std::lock_guard g(m_lock);
    if (m_cancelled || m_queued <= kPauseAbove)
        return false;
    m_onDrained = std::move(resume);
    return true;
}

void ScreenInputTicket::finished(int count)
{
    std::function<void()> cb;
    {
        std::lock_guard g(m_lock);
        m_queued = std::max(0, m_queued - count);
        if (m_onDrained && m_queued <= kResumeAt)
            cb = std::exchange(m_onDrained, nullptr);
    }
    if (cb)
        cb();
}

void ScreenInputTicket::cancel()
{
    std::function<void()> cb;
    {
        std::lock_guard g(m_lock);
        m_cancelled = true;
        cb = std::exchange(m_onDrained, nullptr);
    }
    if (cb)
        cb();
}

bool ScreenInputTicket::cancelled() const
{
    std::lock_guard g(m_lock);
    return m_cancelled;
}

int ScreenInputTicket::queued() const
{
    std::lock_guard g(m_lock);
    return m_queued;
}

void ScreenHeldInput::record(const ScreenInputAction &a)
{
    using K = ScreenInputAction::Kind;
    switch (a.kind) {
    case K::move:
    case K::drag:
        point = a.point;
        break;
    case K::button:
        point = a.point;
        if (a.down)
            buttons[a.button] = a.clicks;
        else
            buttons.erase(a.button);
        break;
    case K::key:
        if (ScreenInputFlags::isModifierKey(a.code)) {
            std::erase(modifiers, a.code);
            if (a.down)
                modifiers.push_back(a.code);
        } else if (a.down) {
            keys.insert(a.code);
        } else {
            keys.erase(a.code);
        }
        break;
    default:
        break;
    }
}

std::vector<ScreenInputAction> ScreenHeldInput::releaseAll()
{
    std::vector<ScreenInputAction> out;
    for (uint16_t k : keys)
        out.push_back(ScreenInputAction::key(k, false, false, ScreenInputFlags::ofKeys(modifiers)));
    keys.clear();
    while (!modifiers.empty()) {
        const uint16_t k = modifiers.back();
        modifiers.pop_back();
        out.push_back(ScreenInputAction::key(k, false, false, ScreenInputFlags::ofKeys(modifiers)));
    }
    for (const auto &[b, n] : buttons)
        out.push_back(ScreenInputAction::buttonOf(b, false, point.value_or(QPointF(0, 0)), n, 0));
    buttons.clear();
    return out;
}

void lockDesktopSession()
{
    auto msg = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                              QStringLiteral("/org/freedesktop/ScreenSaver"),
                                              QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Lock"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(msg, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        QProcess::execute(QStringLiteral("loginctl"), {QStringLiteral("lock-session")});
}

namespace {

using Flags = uint64_t;
constexpr Flags kAdjustable = ScreenInputFlags::shift | ScreenInputFlags::control | ScreenInputFlags::alt | ScreenInputFlags::super;

class XTestInputSink final : public ScreenInputSink {
public:
    XTestInputSink(std::shared_ptr<ScreenKeyLayoutSource> layouts, std::function<void()> lockScreen)
        : m_layouts(std::move(layouts)), m_lockScreen(std::move(lockScreen))
    {
        m_conn = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(m_conn)) {
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
            findSpareKeys();
        }
        m_thread = std::thread([this] { run(); });
    }
    ~XTestInputSink() override
    {
        {
            std::lock_guard g(m_lock);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
        xcb_disconnect(m_conn);
    }

    void deliver(std::vector<ScreenInputAction> actions, std::shared_ptr<ScreenInputTicket> ticket) override
    {
        enqueue([this, actions = std::move(actions), ticket] {
            size_t i = 0;
            for (; i < actions.size(); ++i) {
                if (ticket->cancelled())
                    break;
                post(actions[i]);
                m_held.record(actions[i]);
                ticket->finished(1);
            }
            if (i < actions.size())
                ticket->finished(int(actions.size() - i));
            xcb_flush(m_conn);
        });
    }

    bool releaseHeld(std::shared_ptr<ScreenInputTicket> ticket, double limit) override
    {
        ticket->cancel();
        if (std::this_thread::get_id() == m_thread.get_id()) {
            releaseNow();
            return true;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        enqueue([this, done] {
            releaseNow();
            done->set_value();
        });
        return future.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready;
    }

private:
    void enqueue(std::function<void()> job)
    {
        {
            std::lock_guard g(m_lock);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
    }

    void run()
    {
        std::unique_lock g(m_lock);
        while (true) {
            if (m_remapped.empty())
                m_wake.wait(g, [this] { return m_quit || !m_jobs.empty(); });
            else if (!m_wake.wait_for(g, std::chrono::seconds(1), [this] { return m_quit || !m_jobs.empty(); }))
                restoreSpareKeys(); // input went quiet
            if (m_quit)
                break;
            while (!m_jobs.empty()) {
                auto job = std::move(m_jobs.front());
                m_jobs.pop_front();
                g.unlock();
                if (!xcb_connection_has_error(m_conn))
                    job();
                g.lock();
            }
        }
        g.unlock();
        releaseNow();
        restoreSpareKeys();
    }

    void releaseNow()
    {
        for (const auto &a : m_held.releaseAll())
            post(a, false);
        xcb_flush(m_conn);
    }

    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0)
    {
        xcb_test_fake_input(m_conn, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? m_root : XCB_NONE, x, y, 0);
    }
    void keyEvent(uint16_t code, bool down) { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(code)); }

    // Presses the modifiers `flags` asks for and lifts held ones it does not,
    // runs `body`, then puts everything back: XTest events carry no flags.
    template <class F>
    void withModifiers(Flags flags, F body)
    {
        const Flags want = flags & kAdjustable;
        const Flags have = ScreenInputFlags::ofKeys(m_held.modifiers) & kAdjustable;
        std::vector<uint16_t> pressed, lifted;
        for (auto [bit, code] : {std::pair{ScreenInputFlags::shift, uint16_t(50)}, {ScreenInputFlags::control, uint16_t(37)},
                                 {ScreenInputFlags::alt, uint16_t(64)}, {ScreenInputFlags::super, uint16_t(133)}}) {
            if ((want & bit) && !(have & bit)) {
                keyEvent(code, true);
                pressed.push_back(code);
            }
        }
        for (uint16_t code : m_held.modifiers)
            if (!(want & ScreenInputFlags::ofModifierKey(code))) {
                keyEvent(code, false);
                lifted.push_back(code);
            }
        body();
        for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
            keyEvent(*it, false);
        for (uint16_t code : lifted)
            keyEvent(code, true);
    }

    static uint8_t xButton(ScreenMouseButton b)
    {
        switch (b) {
        case ScreenMouseButton::left: return 1;
        case ScreenMouseButton::middle: return 2;
        case ScreenMouseButton::right: return 3;
        case ScreenMouseButton::back: return 8;
        case ScreenMouseButton::forward: return 9;
        }
        return 1;
    }

    static int16_t coord(double v) { return int16_t(std::clamp(v, -32768.0, 32767.0)); }

    void post(const ScreenInputAction &a, bool adjust = true)
    {
        using K = ScreenInputAction::Kind;
        switch (a.kind) {
        case K::move:
        case K::drag:
            fake(XCB_MOTION_NOTIFY, 0, coord(a.point.x()), coord(a.point.y()));
            break;
        case K::button:
            fake(XCB_MOTION_NOTIFY, 0, coord(a.point.x()), coord(a.point.y()));
            if (adjust)
                withModifiers(a.flags, [&] { fake(a.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButton(a.button)); });
            else
                fake(a.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xButton(a.button));
            break;
        case K::scroll: {
            int dy = a.dy, dx = a.dx;
            if (a.unit == ScreenScrollUnit::pixel) {
                m_pixelY += dy;
                m_pixelX += dx;
                dy = m_pixelY / 40;
                dx = m_pixelX / 40;
                m_pixelY -= dy * 40;
                m_pixelX -= dx * 40;
            }
            withModifiers(a.flags, [&] {
                auto clicks = [&](int n, uint8_t pos, uint8_t neg) {
                    for (int i = 0; i < std::min(std::abs(n), 50); ++i) {
                        fake(XCB_BUTTON_PRESS, n > 0 ? pos : neg);
                        fake(XCB_BUTTON_RELEASE, n > 0 ? pos : neg);
                    }
                };
                clicks(dy, 4, 5);
                clicks(dx, 7, 6);
            });
            break;
        }
        case K::key:
            if (!adjust || ScreenInputFlags::isModifierKey(a.code))
                keyEvent(a.code, a.down);
            else
                withModifiers(a.flags, [&] { keyEvent(a.code, a.down); });
            break;
        case K::text:
            typeText(a.text);
            break;
        case K::lockScreen:
            if (m_lockScreen)
                m_lockScreen();
            break;
        }
    }

    void typeText(const QString &text)
    {
        const ScreenKeyLayout layout = m_layouts ? m_layouts->current() : ScreenKeyLayout::usFallback();
        // The layout may still list a spare key we mapped for the moment.
        auto layoutKey = [&](char32_t c) -> std::optional<ScreenKeyLayout::Key> {
            auto k = layout.find(c);
            if (k && std::find(m_spare.begin(), m_spare.end(), k->code) == m_spare.end())
                return k;
            return std::nullopt;
        };
        const QList<uint> chars = text.toUcs4();
        qsizetype i = 0;
        while (i < chars.size()) {
            // The longest run whose characters without a key fit on the spare
            // keys, mapped in one request before any of it is typed.
            std::vector<char32_t> need;
            qsizetype end = i;
            for (; end < chars.size(); ++end) {
                const char32_t c = chars[end];
                if (c == '\r' || c == '\n' || c == '\t' || layoutKey(c)
                    || std::find(need.begin(), need.end(), c) != need.end())
                    continue;
                if (need.size() == m_spare.size() && !need.empty())
                    break;
                need.push_back(c);
            }
            mapSpareKeys(need);
            for (; i < end; ++i) {
                const char32_t c = chars[i];
                if (c == '\r' || c == '\n')
                    tap(36, 0);
                else if (c == '\t')
                    tap(23, 0);
                else if (auto k = layoutKey(c))
                    tap(k->code, k->shift ? ScreenInputFlags::shift : 0);
                else if (auto it = m_remapped.find(c); it != m_remapped.end())
                    tap(it->second, 0);
            }
        }
        xcb_flush(m_conn);
    }

    void tap(uint16_t code, Flags flags)
    {
        withModifiers(flags, [&] {
            keyEvent(code, true);
            keyEvent(code, false);
        });
    }

    void findSpareKeys()
    {
        const xcb_setup_t *setup = xcb_get_setup(m_conn);
        m_minKey = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *reply = xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, m_minKey, uint8_t(count)), nullptr);
        if (!reply)
            return;
        m_symsPerKey = reply->keysyms_per_keycode;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        for (int k = count - 1; k >= 0 && m_spare.size() < 8; --k) {
            bool empty = true;
            for (int s = 0; s < m_symsPerKey; ++s)
                if (syms[k * m_symsPerKey + s] != 0)
                    empty = false;
            if (empty)
                m_spare.push_back(uint16_t(m_minKey + k));
        }
        free(reply);
    }

    // Puts every character of `need` on a spare key, in a single keymap
    // change. Xlib clients refresh their copy of the keymap lazily, and one
    // that is still fetching after a first change forgets a second change
    // that arrives meanwhile: its next key then types nothing.
    void mapSpareKeys(const std::vector<char32_t> &need)
    {
        if (m_spare.empty() || m_symsPerKey == 0)
            return;
        std::map<uint16_t, xcb_keysym_t> changes;
        auto taken = [&](uint16_t k) {
            for (char32_t c : need)
                if (auto it = m_remapped.find(c); it != m_remapped.end() && it->second == k)
                    return true;
            return changes.contains(k);
        };
        for (char32_t c : need) {
            if (m_remapped.contains(c))
                continue;
            // A free spare key, or one holding a character this text does not use.
            auto spare = std::find_if(m_spare.begin(), m_spare.end(), [&](uint16_t k) {
                return !taken(k) && std::none_of(m_remapped.begin(), m_remapped.end(), [&](const auto &r) { return r.second == k; });
            });
            if (spare == m_spare.end())
                spare = std::find_if(m_spare.begin(), m_spare.end(), [&](uint16_t k) { return !taken(k); });
            if (spare == m_spare.end())
                break;
            std::erase_if(m_remapped, [&](const auto &r) { return r.second == *spare; });
            m_remapped[c] = *spare;
            changes[*spare] = (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff) ? xcb_keysym_t(c) : (0x01000000u | c);
        }
        changeKeys(changes);
    }

    void restoreSpareKeys()
    {
        if (m_remapped.empty())
            return;
        std::map<uint16_t, xcb_keysym_t> changes;
        for (const auto &[c, code] : m_remapped)
            changes[code] = 0;
        m_remapped.clear();
        changeKeys(changes);
        xcb_flush(m_conn);
    }

    // Gives each key code in `changes` its symbol on every level, in one
    // request over the span of codes, the keys between keeping what they have.
    void changeKeys(const std::map<uint16_t, xcb_keysym_t> &changes)
    {
        if (changes.empty())
            return;
        const uint16_t lo = changes.begin()->first, hi = changes.rbegin()->first;
        const int count = hi - lo + 1;
        std::vector<xcb_keysym_t> syms;
        auto *reply = xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, xcb_keycode_t(lo), uint8_t(count)), nullptr);
        if (reply && reply->keysyms_per_keycode == m_symsPerKey
            && xcb_get_keyboard_mapping_keysyms_length(reply) == count * m_symsPerKey) {
            const xcb_keysym_t *current = xcb_get_keyboard_mapping_keysyms(reply);
            syms.assign(current, current + count * m_symsPerKey);
        }
        free(reply);
        if (syms.empty()) {
            // The span could not be read: change the keys one by one.
            for (const auto &[code, sym] : changes) {
                std::vector<xcb_keysym_t> one(m_symsPerKey, sym);
                xcb_change_keyboard_mapping(m_conn, 1, xcb_keycode_t(code), m_symsPerKey, one.data());
            }
            return;
        }
        for (const auto &[code, sym] : changes)
            std::fill_n(syms.begin() + (code - lo) * m_symsPerKey, m_symsPerKey, sym);
        xcb_change_keyboard_mapping(m_conn, uint8_t(count), xcb_keycode_t(lo), m_symsPerKey, syms.data());
    }

    std::shared_ptr<ScreenKeyLayoutSource> m_layouts;
    std::function<void()> m_lockScreen;
    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = 0;
    uint8_t m_minKey = 8;
    uint8_t m_symsPerKey = 0;
    std::vector<uint16_t> m_spare;
    std::map<char32_t, uint16_t> m_remapped;
    int m_pixelX = 0, m_pixelY = 0;
    ScreenHeldInput m_held;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace

std::shared_ptr<ScreenInputSink> makeXTestInputSink(std::shared_ptr<ScreenKeyLayoutSource> layouts,
                                                    std::function<void()> lockScreen)
{
    return std::make_shared<XTestInputSink>(std::move(layouts), std::move(lockScreen));
}

} // namespace kestrow

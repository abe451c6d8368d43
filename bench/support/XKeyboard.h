#pragma once

// Keys pressed through the X server (XTest), as a keyboard does.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kestrow::bench {

class XKeyboard {
public:
    static constexpr uint32_t kBackSpace = 0xff08, kReturn = 0xff0d, kControl = 0xffe3;

    explicit XKeyboard(xcb_connection_t *conn)
    {
        if (!conn)
            return;
        m_conn = conn;
        const xcb_setup_t *setup = xcb_get_setup(m_conn);
        m_min = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *reply = xcb_get_keyboard_mapping_reply(
            m_conn, xcb_get_keyboard_mapping(m_conn, setup->min_keycode, uint8_t(count)), nullptr);
        if (!reply)
            return;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        m_perCode = reply->keysyms_per_keycode;
        m_syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        free(reply);
    }
    bool isUsable() const { return m_conn && !m_syms.empty(); }

    // Presses and releases the key of `keysym`, with Control held if asked.
    bool type(uint32_t keysym, bool control = false)
    {
        const int code = codeOf(keysym), ctrl = codeOf(kControl);
        if (code < 0 || (control && ctrl < 0))
            return false;
        if (control)
            fake(XCB_KEY_PRESS, ctrl);
        fake(XCB_KEY_PRESS, code);
        fake(XCB_KEY_RELEASE, code);
        if (control)
            fake(XCB_KEY_RELEASE, ctrl);
        xcb_flush(m_conn);
        return true;
    }
    bool typeText(const QByteArray &text)
    {
        for (char c : text)
            if (!type(c == '\r' ? kReturn : uint32_t(uchar(c))))
                return false;
        return true;
    }

private:
    int codeOf(uint32_t keysym) const
    {
        for (size_t i = 0; i < m_syms.size(); ++i)
            if (m_syms[i] == keysym && i % m_perCode == 0) // unshifted
                return int(m_min + i / m_perCode);
        return -1;
    }
    void fake(uint8_t type, int code) { xcb_test_fake_input(m_conn, type, uint8_t(code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0); }

    xcb_connection_t *m_conn = nullptr;
    int m_min = 0;
    int m_perCode = 1;
    std::vector<xcb_keysym_t> m_syms;
};

} // namespace kestrow::bench

#pragma once

// A pointer and a keyboard driven through the X server, as a user's are.
#include <QByteArray>
#include <QPoint>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <vector>

namespace kestrow::test {

class XInput {
public:
    XInput() : m_conn(xcb_connect(nullptr, nullptr))
    {
        const xcb_setup_t *setup = xcb_get_setup(m_conn);
        m_root = xcb_setup_roots_iterator(setup).data->root;
        m_min = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(
            m_conn, xcb_get_keyboard_mapping(m_conn, setup->min_keycode, uint8_t(count)), nullptr);
        if (reply) {
            const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
            m_perCode = reply->keysyms_per_keycode;
            m_syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            free(reply);
        }
    }
    ~XInput() { xcb_disconnect(m_conn); }

    // Moves the pointer there, as a hand does before pressing a key into
    // the window under it.
    void moveTo(QPoint global)
    {
        xcb_test_fake_input(m_conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(global.x()),
                            int16_t(global.y()), 0);
        xcb_flush(m_conn);
    }

    void click(QPoint global)
    {
        xcb_test_fake_input(m_conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(global.x()),
                            int16_t(global.y()), 0);
        xcb_test_fake_input(m_conn, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_conn, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_conn);
    }
    // Lower-case letters only.
    bool type(const QByteArray &text)
    {
        for (char c : text) {
            int code = -1;
            for (size_t i = 0; i < m_syms.size() && code < 0; i += size_t(m_perCode))
                if (m_syms[i] == xcb_keysym_t(uchar(c)))
                    code = int(m_min + i / size_t(m_perCode));
            if (code < 0)
                return false;
            xcb_test_fake_input(m_conn, XCB_KEY_PRESS, uint8_t(code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, uint8_t(code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
        xcb_flush(m_conn);
        return true;
    }

    // Tab, or Shift+Tab, pressed and released.
    bool tab(bool shift = false)
    {
        const int tabCode = codeOf(0xff09);
        const int shiftCode = codeOf(0xffe1);
        if (tabCode < 0 || (shift && shiftCode < 0))
            return false;
        if (shift)
            xcb_test_fake_input(m_conn, XCB_KEY_PRESS, uint8_t(shiftCode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_conn, XCB_KEY_PRESS, uint8_t(tabCode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, uint8_t(tabCode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (shift)
            xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, uint8_t(shiftCode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_conn);
        return true;
    }

private:
    int codeOf(xcb_keysym_t sym) const
    {
        for (size_t i = 0; i < m_syms.size(); i += size_t(m_perCode))
            if (m_syms[i] == sym)
                return int(m_min + i / size_t(m_perCode));
        return -1;
    }

    xcb_connection_t *m_conn;
    xcb_window_t m_root = 0;
    int m_min = 0;
    int m_perCode = 1;
    std::vector<xcb_keysym_t> m_syms;
};

} // namespace kestrow::test

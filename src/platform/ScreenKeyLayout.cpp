#include "platform/ScreenKeyLayout.h"

#include <xcb/xcb.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace kestrow {

const ScreenKeyLayout &ScreenKeyLayout::usFallback()
{
    // evdev key codes (X11 = evdev + 8), plain then shifted character.
    static const ScreenKeyLayout layout = [] {
        struct Row {
            uint16_t code;
            char plain, shifted;
        };
        static const Row rows[] = {
            {38, 'a', 'A'}, {39, 's', 'S'}, {40, 'd', 'D'}, {41, 'f', 'F'}, {43, 'h', 'H'}, {42, 'g', 'G'},
            {52, 'z', 'Z'}, {53, 'x', 'X'}, {54, 'c', 'C'}, {55, 'v', 'V'}, {56, 'b', 'B'}, {24, 'q', 'Q'},
            {25, 'w', 'W'}, {26, 'e', 'E'}, {27, 'r', 'R'}, {29, 'y', 'Y'}, {28, 't', 'T'}, {10, '1', '!'},
            {11, '2', '@'}, {12, '3', '#'}, {13, '4', '$'}, {15, '6', '^'}, {14, '5', '%'}, {21, '=', '+'},
            {18, '9', '('}, {16, '7', '&'}, {20, '-', '_'}, {17, '8', '*'}, {19, '0', ')'}, {35, ']', '}'},
            {32, 'o', 'O'}, {30, 'u', 'U'}, {34, '[', '{'}, {31, 'i', 'I'}, {33, 'p', 'P'}, {46, 'l', 'L'},
            {44, 'j', 'J'}, {48, '\'', '"'}, {45, 'k', 'K'}, {47, ';', ':'}, {51, '\\', '|'}, {59, ',', '<'},
            {61, '/', '?'}, {57, 'n', 'N'}, {58, 'm', 'M'}, {60, '.', '>'}, {65, ' ', ' '}, {49, '`', '~'},
        };
        ScreenKeyLayout l;
        l.identifier = QStringLiteral("us");
        for (const auto &r : rows)
            l.keys.emplace(char32_t(r.plain), Key{r.code, false});
        for (const auto &r : rows)
            l.keys.emplace(char32_t(r.shifted), Key{r.code, true});
        return l;
    }();
    return layout;
}

namespace {

class X11KeyLayoutSource final : public ScreenKeyLayoutSource {
public:
    X11KeyLayoutSource()
    {
        m_ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        m_conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_conn) || !m_ctx)
            return;
        if (!xkb_x11_setup_xkb_extension(m_conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
            return;
        m_device = xkb_x11_get_core_keyboard_device_id(m_conn);
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY
                                | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        xcb_xkb_select_events(m_conn, uint16_t(m_device), events, 0, events, 0xff, 0xff, nullptr);
        xcb_flush(m_conn);
        m_usable = m_device >= 0;
        m_stale = true;
    }
    ~X11KeyLayoutSource() override
    {
        xcb_disconnect(m_conn);
        xkb_context_unref(m_ctx);
    }

    ScreenKeyLayout current() override
    {
        std::lock_guard g(m_lock);
        if (!m_usable)
            return ScreenKeyLayout::usFallback();
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_conn)) {
            m_stale = true;
            free(e);
        }
        if (m_stale) {
            m_stale = false;
            auto built = build();
            m_layout = built ? std::move(*built) : ScreenKeyLayout::usFallback();
        }
        return m_layout;
    }

private:
    std::optional<ScreenKeyLayout> build()
    {
        xkb_keymap *keymap = xkb_x11_keymap_new_from_device(m_ctx, m_conn, m_device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap)
            return std::nullopt;
        xkb_state *state = xkb_x11_state_new_from_device(keymap, m_conn, m_device);
        const xkb_layout_index_t group = state ? xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
        const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        const xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
        ScreenKeyLayout l;
        if (const char *name = xkb_keymap_layout_get_name(keymap, group))
            l.identifier = QString::fromUtf8(name);
        // Unshifted keys first, then shifted: the first key found for a character wins.
        for (int wantShift = 0; wantShift < 2; ++wantShift) {
            for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap) && code < 256; ++code) {
                const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, group);
                for (xkb_level_index_t level = 0; level < levels; ++level) {
                    xkb_mod_mask_t masks[8];
                    const size_t n = xkb_keymap_key_get_mods_for_level(keymap, code, group, level, masks, 8);
                    bool fits = false;
                    for (size_t i = 0; i < n; ++i)
                        if (masks[i] == (wantShift ? shiftMask : 0))
                            fits = true;
                    if (!fits)
                        continue;
                    const xkb_keysym_t *syms = nullptr;
                    if (xkb_keymap_key_get_syms_by_level(keymap, code, group, level, &syms) != 1)
                        continue;
                    const uint32_t cp = xkb_keysym_to_utf32(syms[0]);
                    if (cp >= 0x20 && cp != 0x7f)
                        l.keys.emplace(char32_t(cp), ScreenKeyLayout::Key{uint16_t(code), wantShift == 1});
                }
            }
        }
        if (state)
            xkb_state_unref(state);
        xkb_keymap_unref(keymap);
        if (l.keys.empty())
            return std::nullopt;
        return l;
    }

    std::mutex m_lock;
    xkb_context *m_ctx = nullptr;
    xcb_connection_t *m_conn = nullptr;
    int32_t m_device = -1;
    bool m_usable = false;
    bool m_stale = true;
    ScreenKeyLayout m_layout = ScreenKeyLayout::usFallback();
};

} // namespace

std::shared_ptr<ScreenKeyLayoutSource> makeX11KeyLayoutSource() { return std::make_shared<X11KeyLayoutSource>(); }

} // namespace kestrow

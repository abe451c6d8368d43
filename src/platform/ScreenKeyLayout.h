#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kestrow {

// Which key (an X11 key code) types a character on the keyboard layout in
// use, with or without shift.
struct ScreenKeyLayout {
    struct Key {
        uint16_t code = 0;
        bool shift = false;
        bool operator==(const Key &) const = default;
    };
    QString identifier;
    std::map<char32_t, Key> keys;
    std::map<char32_t, Key> commandKeys;     // empty on X11: Super does not change characters
    std::set<uint16_t> commandRemapped;
    bool operator==(const ScreenKeyLayout &) const = default;

    std::optional<Key> find(char32_t c) const
    {
        auto it = keys.find(c);
        return it == keys.end() ? std::nullopt : std::optional<Key>(it->second);
    }
    // The US layout on evdev key codes, for when the server's cannot be read.
    static const ScreenKeyLayout &usFallback();
};

// The X server's current layout (xkbcommon over the core keyboard), rebuilt
// when the keymap or the active group changes.
class ScreenKeyLayoutSource {
public:
    virtual ~ScreenKeyLayoutSource() = default;
    virtual ScreenKeyLayout current() = 0;
};
std::shared_ptr<ScreenKeyLayoutSource> makeX11KeyLayoutSource();

} // namespace kestrow

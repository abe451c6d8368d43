#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrow {

// A colour as the program asked for it: the default colour, one of the 256
// indexed colours, or a 24-bit colour. Resolution to pixels happens at draw
// time, so a palette change recolours everything already on screen.
struct TerminalColor {
    enum Kind : uint32_t { Default = 0, Indexed = 1, Rgb = 2 };
    uint32_t value = 0; // kind in the top byte, index or 0xRRGGBB below

    static constexpr TerminalColor defaultColor() { return {}; }
    static constexpr TerminalColor indexed(uint8_t index) { return {(uint32_t(Indexed) << 24) | index}; }
    static constexpr TerminalColor rgb(uint8_t r, uint8_t g, uint8_t b)
    {
        return {(uint32_t(Rgb) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b};
    }
    constexpr Kind kind() const { return Kind(value >> 24); }
    constexpr bool isDefault() const { return kind() == Default; }
    constexpr uint8_t index() const { return uint8_t(value & 0xff); }
    constexpr uint32_t rgbValue() const { return value & 0xffffff; }
    constexpr bool operator==(const TerminalColor &) const = default;
};

// Rendition of a cell. Cells refer to an interned copy by a 16-bit id, so
// a cell stays 8 bytes whatever colours it carries.
struct TerminalAttributes {
    enum Flag : uint16_t {
        Bold = 1 << 0,
        Dim = 1 << 1,
        Italic = 1 << 2,
        Blink = 1 << 3,
        Reverse = 1 << 4,
        Strike = 1 << 5,
        Conceal = 1 << 6,
        // Underline style in three bits (UnderlineStyle).
        UnderlineShift = 8,
        UnderlineMask = 7 << 8,
    };
    // As SGR 4:n numbers them.
    enum UnderlineStyle : int {
        NoUnderline = 0,
        SingleUnderline = 1,
        DoubleUnderline = 2,
        CurlyUnderline = 3,
        DottedUnderline = 4,
        DashedUnderline = 5,
    };
    TerminalColor fg;
    TerminalColor bg;
    // Default: the underline takes the text's colour.
    TerminalColor underlineColor;
    uint16_t flags = 0;

    constexpr bool has(Flag f) const { return flags & f; }
    constexpr int underline() const { return (flags & UnderlineMask) >> UnderlineShift; }
    constexpr void setFlag(Flag f, bool on) { flags = on ? (flags | f) : (flags & ~uint16_t(f)); }
    constexpr void setUnderline(int style)
    {
        flags = uint16_t((flags & ~uint16_t(UnderlineMask)) | ((style & 7) << UnderlineShift));
    }
    constexpr bool operator==(const TerminalAttributes &) const = default;
};

// One screen cell: 8 bytes, no heap.
// `code` is the character's code point, 0 for a cell never written (drawn as
// a blank), or, with `ClusterBit` set, the index of an interned cluster (a base
// character with combining marks, or an emoji sequence).
// `width` is 1, 2 for the first half of a wide character, 0 for the cell a
// wide character covers.
struct TerminalCell {
    static constexpr uint32_t ClusterBit = 0x80000000u;
    uint32_t code = 0;
    uint16_t attr = 0;
    uint8_t width = 1;
    uint8_t reserved = 0;

    constexpr bool isCluster() const { return code & ClusterBit; }
    constexpr bool isBlank() const { return (code == 0 || code == ' ') && attr == 0 && width == 1; }
    constexpr bool operator==(const TerminalCell &) const = default;
};
static_assert(sizeof(TerminalCell) == 8);

} // namespace kestrow

#pragma once

#include <QColor>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrow {

class TerminalView;

// One sRGB colour with 8-bit components.
struct RGB {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const RGB &) const = default;
};

// One of the built-in colour palettes every terminal view draws with.
struct TerminalPalette {
    enum class Mode { dark, light };

    QString id;   // stored in the settings
    QString name; // shown in the pickers
    Mode mode = Mode::dark;
    std::array<RGB, 16> ansi{};
    RGB foreground;
    RGB background;
    std::optional<RGB> cursor; // absent: the caret takes the foreground colour

    bool operator==(const TerminalPalette &) const = default;

    // The eight built-in palettes, in picker order.
    static const std::vector<TerminalPalette> &builtIn();
    // The built-in palettes of one mode, in picker order.
    static std::vector<TerminalPalette> palettes(Mode mode);
    // The palette a stored id stands for in a mode: the built-in one with that
    // id made for that mode (ids of renamed palettes are read as their new
    // ones), else the mode's fallback. Never fails.
    static const TerminalPalette &resolve(Mode mode, const std::optional<QString> &storedId);
    // Recolours one engine view; a null view is left alone.
    static void apply(const TerminalPalette &palette, TerminalView *view);
    // An 8-bit colour as the engine's colour with 16-bit components.
    static QColor engineColor(RGB rgb);
};

QString modeRawValue(TerminalPalette::Mode mode);

} // namespace kestrow

#pragma once

#include <QColor>

#include <cstdint>
#include <optional>

class QWidget;

namespace kestrow {

// The appearance an interface colour is drawn under.
enum class InterfaceAppearance { light, dark };

// A colour with a dark and a light variant, resolved each time it is drawn
// against the appearance in effect there, so views follow a change of the
// system appearance without observing it.
struct DynamicColor {
    QColor dark;
    QColor light;

    // The variant for an appearance; light when there is no match.
    QColor resolve(std::optional<InterfaceAppearance> appearance) const;
    // The variant for the system appearance in effect now.
    QColor resolve() const;
};

// The system appearance in effect, as the terminals follow it.
InterfaceAppearance currentInterfaceAppearance();

// Level 0 to 13 of the surface table.
DynamicColor surfaceColor(uint8_t level);
// White (dark) or black (light) at an opacity.
DynamicColor adaptiveInk(double opacity);
// Black at an opacity (dark), white a quarter more opaque, capped at 1 (light).
DynamicColor contrastFill(double opacity);
// Black at 0.45 (dark) or 0.15 (light).
DynamicColor shadowInk();
// The green of the composer, made once.
const QColor &accentGreen();
// Puts the window-background colour behind a widget.
void windowBackground(QWidget *widget);

} // namespace kestrow

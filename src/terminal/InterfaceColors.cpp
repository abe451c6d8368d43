#include "terminal/InterfaceColors.h"

#include "terminal/TerminalAppearance.h"

#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <array>

namespace kestrow {

namespace {

struct SurfaceLevel {
    double r, g, b;
    double grey;
};

// Not ordered by brightness: the levels are named by where they are used.
constexpr std::array<SurfaceLevel, 14> kSurfaces = {{
    {0.05, 0.05, 0.05, 0.94},
    {0.08, 0.08, 0.08, 0.90},
    {0.09, 0.09, 0.09, 1.0},
    {0.10, 0.10, 0.10, 0.93},
    {0.11, 0.11, 0.11, 1.0},
    {0.12, 0.12, 0.12, 0.88},
    {0.14, 0.14, 0.14, 0.86},
    {0.15, 0.15, 0.15, 0.82},
    {0.20, 0.20, 0.20, 0.80},
    {0.25, 0.25, 0.25, 1.0},
    {0.24, 0.24, 0.24, 0.78},
    {0.28, 0.28, 0.28, 0.74},
    {0.30, 0.30, 0.30, 0.70},
    {13.0 / 255.0, 17.0 / 255.0, 23.0 / 255.0, 1.0},
}};

QColor white(double alpha)
{
    return QColor::fromRgbF(1.0f, 1.0f, 1.0f, float(alpha));
}

QColor black(double alpha)
{
    return QColor::fromRgbF(0.0f, 0.0f, 0.0f, float(alpha));
}

} // namespace

QColor DynamicColor::resolve(std::optional<InterfaceAppearance> appearance) const
{
    return appearance == InterfaceAppearance::dark ? dark : light;
}

QColor DynamicColor::resolve() const
{
    return resolve(currentInterfaceAppearance());
}

InterfaceAppearance currentInterfaceAppearance()
{
    return TerminalAppearance::shared().mode() == TerminalPalette::Mode::dark ? InterfaceAppearance::dark
                                                                              : InterfaceAppearance::light;
}

DynamicColor surfaceColor(uint8_t level)
{
    const SurfaceLevel &s = kSurfaces[std::min<size_t>(level, kSurfaces.size() - 1)];
    return {QColor::fromRgbF(float(s.r), float(s.g), float(s.b), 1.0f),
            QColor::fromRgbF(float(s.grey), float(s.grey), float(s.grey), 1.0f)};
}

DynamicColor adaptiveInk(double opacity)
{
    return {white(opacity), black(opacity)};
}

DynamicColor contrastFill(double opacity)
{
    return {black(opacity), white(std::min(opacity + 0.25, 1.0))};
}

DynamicColor shadowInk()
{
    return {black(0.45), black(0.15)};
}

const QColor &accentGreen()
{
    static const QColor green(0x34, 0xc7, 0x59);
    return green;
}

void windowBackground(QWidget *widget)
{
    if (!widget)
        return;
    widget->setBackgroundRole(QPalette::Window);
    widget->setAutoFillBackground(true);
}

} // namespace kestrow
